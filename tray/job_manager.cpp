#include "tray/job_manager.h"

#include <ace/Log_Msg.h>
#include <ace/Trace.h>

#include <algorithm>
#include <vector>

#include "common/ace_log_wrapper.h"
#include "common/text_conv.h"
#include "plandeck/job_definition_factory.h"

namespace {

using Guard = TRAY::Locker;

// Registered once per process; a second manager reuses the class already registered.
constexpr const wchar_t* kEventClass = L"TovelTrayJobEvents";
// Posted to the event window when the stream ended or failed.
constexpr UINT kStreamEndedMessage = JobManager::kEventMessage + 1;
// Timer id on the event window, kept apart from the thread timer that init starts without a
// window.
constexpr UINT_PTR kReopenTimer = 1;
constexpr int kStateRunning = 3;
// When a notified state equals this, the job is erased from the list, but only after its observers
// have been told.
constexpr int kStateDeleted = 13;

// One event on its way to the GUI thread; lives while its sender waits.
struct Event {
    // Points at the sender's local string, so it is valid only while SendMessageW blocks; the
    // window procedure must not keep it.
    const std::string* id;
    int state;
};

// An id as logged: an event may carry anything, and a line of the log must
// stay one line of plain text.
std::string printable(const std::string& id) {
    // Caps an id at 80 characters and turns control characters and DEL into '?'; for example
    // "a\nb" logs as "a?b", and a 100-character id logs as its first 80 followed by "...".
    constexpr size_t kMost = 80;
    std::string out;
    for (char c : id.substr(0, kMost))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    if (id.size() > kMost) out += "...";
    return out;
}

std::string nameOf(const JobDefinition* definition) { return to_utf8(definition->name(), -1); }

}  // namespace

JobManager::~JobManager() {
    // No event may reach the list from here on: the window goes (releasing
    // a sender), then the client, which returns once no callback runs.
    destroyEventWindow();
    Close();
    {
        Guard guard(&holder_);
        jobs_.clear();
        jobObservers_.clear();
        observers_.clear();
    }
    // Clears the timer target only if it still points at this manager, so a tick that comes late
    // finds nullptr and does nothing.
    JobManager* self = this;
    timerTarget_.compare_exchange_strong(self, nullptr);
    if (timerId_ != 0) {
        // A null window matches the thread timer that init created with SetTimer(nullptr, ...).
        KillTimer(nullptr, timerId_);
        timerId_ = 0;
    }
}

void JobManager::init(IJobStateNotify* first) {
    ACE_TRACE("JobManager::init");
    // The lock is held for the whole load, so no lookup sees a half-built list; a second call only
    // logs and returns.
    Guard guard(&holder_);
    if (initialised_) {
        log_message(LM_WARNING, "Jobmanager have already been initialized.\n");
        return;
    }
    log_message(LM_INFO, "Start to retrieve all jobs information.\n");
    std::vector<JobDefinition*> definitions;
    JobDefinitionFactory::create(definitions);
    for (JobDefinition* definition : definitions) {
        if (!definition) {
            log_message(LM_ERROR, "Null job definition.\n");
            continue;
        }
        auto record = std::make_shared<JobRecord>(definition);
        std::string name = nameOf(definition);
        if (!record->open()) {
            // The service has not made the record yet (it starts after the
            // tray): the job stays listed and its record is opened on a
            // later access, when the refresh tells the observers of it.
            log_message(LM_ERROR, "Can't open job {%s, %s} activity error-code = %d, %m.\n",
                        definition->id(), name.c_str(), static_cast<int>(GetLastError()));
            jobs_.emplace(definition->id(), record);
            continue;
        }
        log_message(LM_INFO, "Updating job {%s, %s} activity.\n", definition->id(), name.c_str());
        record->updateCache();
        std::string id = definition->id();
        jobs_.emplace(id, record);
        log_message(LM_INFO, "Job {%s, %s} loaded.\n", id.c_str(), name.c_str());
        // Only records that opened are reported to first; jobs whose record failed to open are
        // reported later by refreshActivities.
        if (first) {
            int state = JobRecord::state(record->activity());
            log_message(LM_INFO, "Notify job state, id = %s, state = %d.\n", id.c_str(), state);
            first->onJobState(id, state);
        }
    }
    log_message(LM_INFO, "%d jobs loaded.\n", static_cast<int>(jobs_.size()));

    // The events' window first, so that no event finds the list without it.
    makeEventWindow();
    // A failure here is only logged; a reopen is scheduled only when the stream reports that it
    // ended.
    if (Open(L"127.0.0.1", kNotifyPort) < 0)
        log_message(LM_ERROR,
                    "Can't open JobNotifyClient, host = %s, port = %d, error-code = %d, %m.\n",
                    "127.0.0.1", static_cast<int>(kNotifyPort), static_cast<int>(GetLastError()));

    // The target is set before the timer starts, so the first tick already finds the manager.
    timerTarget_.store(this);
    interval_ = 1000;
    // With a null window, SetTimer returns a new id, and the ticks arrive through the message loop
    // of the thread that called init.
    timerId_ = SetTimer(nullptr, timerId_, interval_, &JobManager::timerCallback);
    if (timerId_ == 0)
        log_message(LM_ERROR, "Can't start the timer, error-code = %d, %m.\n",
                    static_cast<int>(GetLastError()));
    initialised_ = true;
}

void JobManager::fini() {
    ACE_TRACE("JobManager::fini");
    {
        // Only the check is made under the lock; the window is destroyed without holding holder_,
        // just as the destructor does.
        Guard guard(&holder_);
        if (!initialised_) {
            log_message(LM_WARNING, "Jobmanager did not been initialized.\n");
            return;
        }
    }
    destroyEventWindow();
    Guard guard(&holder_);
    if (timerId_ != 0) {
        KillTimer(nullptr, timerId_);
        timerId_ = 0;
    }
    jobs_.clear();
    jobObservers_.clear();
    observers_.clear();
    initialised_ = false;
}

bool JobManager::makeEventWindow() {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    // The window procedure reads this manager back from the create parameter passed as the last
    // argument below.
    windowClass.lpfnWndProc = &JobManager::eventWindowProc;
    windowClass.lpszClassName = kEventClass;
    // Registration fails once the class exists; the return value is ignored because creation still
    // finds the class.
    RegisterClassExW(&windowClass);  // taken already by an earlier list: the same class
    HWND window =
        CreateWindowExW(0, kEventClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, this);
    if (!window) {
        log_message(LM_ERROR, "Can't create the job event window, error-code = %d, %m.\n",
                    static_cast<int>(GetLastError()));
        return false;
    }
    eventWindow_.store(window);
    // A new window starts with no reopen armed and with the shortest delay.
    reopenArmed_ = false;
    reopenDelay_.store(kReopenFirstMs);
    return true;
}

void JobManager::destroyEventWindow() {
    // exchange lets exactly one caller destroy the window; senders that come afterwards load null
    // and drop their event.
    HWND window = eventWindow_.exchange(nullptr);
    if (window) DestroyWindow(window);
}

LRESULT JobManager::eventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE is the first message the window gets, so the pointer is stored before any other
    // branch reads it; it then falls through to DefWindowProcW so creation goes on.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == kEventMessage) {
        auto* self = reinterpret_cast<JobManager*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        const auto* event = reinterpret_cast<const Event*>(lParam);
        if (self && event) self->NotifyJobChanges(*event->id, event->state);
        return 0;
    } else if (message == kStreamEndedMessage) {
        auto* self = reinterpret_cast<JobManager*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) self->scheduleReopen();
        return 0;
    } else if (message == WM_TIMER && wParam == kReopenTimer) {
        // Window timers repeat, so the timer is killed first to make each reopen fire once.
        KillTimer(window, kReopenTimer);
        auto* self = reinterpret_cast<JobManager*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) self->reopen();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void JobManager::OnJobStateChanged(const char* id, int state) {
    // Serialises senders, so at most one Event is in flight; a null id is sent as an empty string.
    Guard guard(&notifyLock_);
    std::string text = id ? id : "";
    HWND window = eventWindow_.load();
    if (!window) {
        log_message(LM_DEBUG, "Job state notification dropped: id = %s, state = %d.\n",
                    printable(text).c_str(), state);
        return;
    }
    Event event{&text, state};
    // Returns once the GUI thread ran it, or at once when the window went.
    SendMessageW(window, kEventMessage, 0, reinterpret_cast<LPARAM>(&event));
}

void JobManager::OnResponseComplete(long result) {
    JobNotifyClient::OnResponseComplete(result);
    // Any completed response shows the stream is alive, so the next reopen starts again from the
    // shortest delay.
    if (result >= 0) {
        reopenDelay_.store(kReopenFirstMs);  // the stream works: an event came
        return;
    }
    // Posted rather than sent, so the client's thread does not wait for the GUI thread.
    if (HWND window = eventWindow_.load()) PostMessageW(window, kStreamEndedMessage, 0, 0);
}

void JobManager::OnRequestError(WINHTTP_ASYNC_RESULT* result) {
    // The client retries a send that found no service by itself.
    JobNotifyClient::OnRequestError(result);
    if (result && result->dwResult == API_SEND_REQUEST) return;
    if (HWND window = eventWindow_.load()) PostMessageW(window, kStreamEndedMessage, 0, 0);
}

void JobManager::scheduleReopen() {
    HWND window = eventWindow_.load();
    // Does nothing without a window or while a reopen is already armed, so repeated end messages
    // arm only one timer.
    if (!window || reopenArmed_) return;
    UINT delay = reopenDelay_.load();
    log_message(LM_INFO, "The job event stream ended, opening it again in %u ms.\n", delay);
    // The delay doubles at each end, for example first, then 2×first, then 4×first, until it
    // reaches kReopenMostMs; a working event or a new window resets it.
    reopenDelay_.store(std::min<UINT>(delay * 2, kReopenMostMs));
    reopenArmed_ = SetTimer(window, kReopenTimer, delay, nullptr) != 0;
    if (!reopenArmed_)
        log_message(LM_ERROR, "Can't arm the job event stream's reopening, error-code = %d, %m.\n",
                    static_cast<int>(GetLastError()));
}

void JobManager::reopen() {
    // Cleared first, so that scheduleReopen below can arm the next attempt with the doubled delay.
    reopenArmed_ = false;
    if (!eventWindow_.load()) return;
    long result = Open(L"127.0.0.1", kNotifyPort);
    if (result < 0) {
        // Still busy with the last response, or no handle could be made.
        log_message(LM_ERROR,
                    "Can't open JobNotifyClient, host = %s, port = %d, error-code = %d, %m.\n",
                    "127.0.0.1", static_cast<int>(kNotifyPort), static_cast<int>(GetLastError()));
        scheduleReopen();
    }
}

// Runs on the GUI thread from the window procedure. An unknown id is added on the fly; addJob
// refuses text that is not a UUID, and then nothing is told.
void JobManager::NotifyJobChanges(const std::string& id, int state) {
    ACE_TRACE("JobManager::NotifyJobChanges");
    std::string shown = printable(id);
    log_message(LM_INFO, "Job state notification: id = %s, state = %d.\n", shown.c_str(), state);
    Record record = find(id);
    if (!record) {
        log_message(LM_INFO, "Job %s did not been added, add to job mananger.\n", shown.c_str());
        if (!addJob(id)) return;
        record = find(id);
    }
    if (!record) {
        log_message(LM_ERROR, "Failed to notify the job observers, can't get the job data.\n");
        return;
    }
    // The cache takes the record as it was before the observers drew it: a
    // store the service makes meanwhile is told again by the next refresh.
    bool staged = record->stageCache();
    if (IJobStateNotify* observer = getJobObserver(id)) {
        log_message(LM_INFO, "Notify job state, id = %s, state = %d.\n", shown.c_str(), state);
        observer->onJobState(id, state);
    }
    tellObservers(id, state);
    // A record that an observer opened only now is copied as it is.
    if (!staged || !record->commitCache()) record->updateCache();
    // Erased only after every observer was told, so an observer can still look the job up while it
    // handles the deleted state.
    if (state == kStateDeleted) {
        Guard guard(&holder_);
        jobs_.erase(id);
    }
}

void JobManager::tellObservers(const std::string& id, int state) {
    // The set is copied under the lock and the observers are called without it, so an observer can
    // attach or detach during the call.
    std::set<IJobStateNotify*> observers;
    {
        Guard guard(&holder_);
        observers = observers_;
    }
    log_message(LM_INFO, "Notify jobs state, id = %s, state = %d.\n", printable(id).c_str(), state);
    for (IJobStateNotify* observer : observers) {
        // An observer may detach (and delete) another while it is told.
        {
            Guard guard(&holder_);
            // Checked again against the live set, so an observer removed earlier in this same loop
            // is skipped.
            if (!observers_.count(observer)) continue;
        }
        observer->onJobState(id, state);
    }
}

bool JobManager::addJob(const std::string& id) {
    Guard guard(&holder_);
    // The id names the job's folder and its record's kernel object.
    JobDefinition* definition = nullptr;
    // The id names a folder and a kernel object, so only UUID text is turned into a definition;
    // anything else sets ERROR_INVALID_PARAMETER for the log below.
    if (JobDefinition::isUuidText(id.c_str()))
        definition = JobDefinitionFactory::create(id.c_str());
    else
        SetLastError(ERROR_INVALID_PARAMETER);
    if (!definition) {
        log_message(LM_ERROR, "Can't create the job definition, id = %s, error-code = %d, %m.\n",
                    printable(id).c_str(), static_cast<int>(GetLastError()));
        return false;
    }
    auto record = std::make_shared<JobRecord>(definition);
    // If the id is already listed, the new record is dropped and the call counts as a success
    // without opening anything.
    if (!jobs_.emplace(id, record).second) return true;
    log_message(LM_INFO, "Job %s been added to JobManager.\n", id.c_str());
    // A record that fails to open stays listed, as it does in init.
    if (!record->open())
        log_message(LM_ERROR, "Can't open job activity, id = %s, error-code = %d, %m.\n",
                    id.c_str(), static_cast<int>(GetLastError()));
    if (!record->updateCache())
        log_message(LM_ERROR, "Can't update job activity, id = %s, error-code = %d, %m.\n",
                    id.c_str(), static_cast<int>(GetLastError()));
    return true;
}

bool JobManager::removeJob(const std::string& id) {
    Guard guard(&holder_);
    jobs_.erase(id);
    return true;
}

void JobManager::clearJobs() {
    Guard guard(&holder_);
    jobs_.clear();
}

void JobManager::attach(IJobStateNotify* observer) {
    Guard guard(&holder_);
    observers_.insert(observer);
}

void JobManager::detach(IJobStateNotify* observer) {
    Guard guard(&holder_);
    observers_.erase(observer);
}

void JobManager::attachJobObserver(IJobStateNotify* observer, const std::string& id) {
    Guard guard(&holder_);
    jobObservers_.emplace(id, observer);
}

void JobManager::detachJobObserver(const std::string& id) {
    Guard guard(&holder_);
    jobObservers_.erase(id);
}

IJobStateNotify* JobManager::getJobObserver(const std::string& id) {
    Guard guard(&holder_);
    auto found = jobObservers_.find(id);
    return found == jobObservers_.end() ? nullptr : found->second;
}

JobManager::Record JobManager::find(const std::string& id) {
    Guard guard(&holder_);
    auto found = jobs_.find(id);
    if (found == jobs_.end()) {
        log_message(LM_ERROR, "Can't get the job data for job %s.\n", printable(id).c_str());
        return Record();
    }
    return found->second;
}

// The index counts in the map's iteration order, so an index stays meaningful only while no job is
// added or removed.
JobManager::Record JobManager::findAt(int index) {
    Guard guard(&holder_);
    if (index < 0 || static_cast<size_t>(index) >= jobs_.size()) {
        log_message(LM_ERROR, "Can't get the job data for job (index = %d).\n", index);
        return Record();
    }
    return std::next(jobs_.begin(), index)->second;
}

JobDefinition* JobManager::definition(const std::string& id) {
    Guard guard(&holder_);
    auto found = jobs_.find(id);
    if (found == jobs_.end() || !found->second->definition()) {
        log_message(LM_ERROR, "Can't get the definition for job (id = %s).\n",
                    printable(id).c_str());
        return nullptr;
    }
    return found->second->definition();
}

JobDefinition* JobManager::definitionAt(int index) {
    Guard guard(&holder_);
    if (index < 0 || static_cast<size_t>(index) >= jobs_.size() ||
        !std::next(jobs_.begin(), index)->second->definition()) {
        log_message(LM_ERROR, "Can't get the definition for job (index = %d).\n", index);
        return nullptr;
    }
    return std::next(jobs_.begin(), index)->second->definition();
}

JobActivity* JobManager::activity(const std::string& id) {
    Guard guard(&holder_);
    auto found = jobs_.find(id);
    JobActivity* live = found == jobs_.end() ? nullptr : found->second->activity();
    if (!live)
        log_message(LM_ERROR, "Can't get the activity data for job (id = %s).\n",
                    printable(id).c_str());
    return live;
}

JobActivity* JobManager::activityAt(int index) {
    Guard guard(&holder_);
    JobActivity* live = index < 0 || static_cast<size_t>(index) >= jobs_.size()
                            ? nullptr
                            : std::next(jobs_.begin(), index)->second->activity();
    if (!live) log_message(LM_ERROR, "Can't get the activity data for job (index = %d).\n", index);
    return live;
}

size_t JobManager::jobCount() {
    Guard guard(&holder_);
    return jobs_.size();
}

size_t JobManager::observerCount() {
    Guard guard(&holder_);
    return observers_.size();
}

IJobStateNotify* JobManager::observerAt(int index) {
    Guard guard(&holder_);
    if (index < 0 || static_cast<size_t>(index) >= observers_.size()) return nullptr;
    return *std::next(observers_.begin(), index);
}

bool JobManager::isAnyJobRunning() {
    Guard guard(&holder_);
    for (auto& [id, record] : jobs_) {
        JobActivity* live = record->activity();
        // Reads the live activity rather than the cache, so a run the timer has not yet seen still
        // counts.
        if (live && JobRecord::state(live) == kStateRunning) return true;
    }
    return false;
}

void JobManager::updateCacheLogged(JobRecord& record, const char* id) {
    if (!record.updateCache())
        log_message(LM_ERROR, "Failed to update the job activity, id = %s, error-code = %d, %m.\n",
                    id, static_cast<int>(GetLastError()));
}

void JobManager::refreshActivities() {
    std::vector<Record> records;
    {
        Guard guard(&holder_);
        // shared_ptr copies keep each record alive even if a concurrent notification erases it
        // while the loop below runs without the lock.
        for (auto& entry : jobs_) records.push_back(entry.second);
    }
    for (const Record& record : records) {
        JobDefinition* definition = record->definition();
        if (!definition) {
            log_message(LM_ERROR, "Failed to get job definition.\n");
            continue;
        }
        const char* id = definition->id();
        JobActivity* live = record->activity();
        JobActivity* cached = record->cachedActivity();
        if (!live) {
            log_message(LM_ERROR, "Can't get the job activity, id = %s.\n", id);
            continue;
        }
        if (!cached) {
            log_message(LM_WARNING, "The job activity have not been updated, id = %s.\n", id);
            updateCacheLogged(*record, id);
            // A record that opened only now (the service came after the
            // list was loaded, or the job's first run made it): the general
            // observers hear of the job as init would have told them.
            if (record->cachedActivity()) tellObservers(id, JobRecord::state(live));
            continue;
        }
        int state = JobRecord::state(live);
        // Unchanged records are skipped, except a running job, whose pane is told on every tick;
        // the general observers hear here only of records that have just opened.
        if (JobRecord::looksAlike(cached, live) && state != kStateRunning) continue;
        if (IJobStateNotify* pane = getJobObserver(id)) {
            record->stageCache();  // as above: the record before the pane draws it
            pane->onJobState(id, state);
            record->commitCache();
        }
    }
}

void JobManager::timerCallback(HWND, UINT, UINT_PTR, DWORD) {
    // Static because it is a timer procedure; the atomic target is null before init and after the
    // destructor.
    if (JobManager* self = timerTarget_.load()) self->refreshActivities();
}
