/*
 * Runs a job on its own worker thread and keeps its state in an activity record, which pause,
 * start, resume and stop change and then sync. The controlling side tells the worker what to do by
 * storing a command code and signalling an auto-reset event, and the worker takes it in pollEvent
 * and moves the recorded state. startTask creates the worker suspended, publishes it in worker_
 * and waits until the run signals the start event or its thread ends. A packet posted by
 * postCompletion later waits for that thread and clears worker_, while join lets any caller take
 * the worker and wait for it. A CompletionLink shared with the packets is cut in the destructor,
 * so a packet still queued afterwards reaches no Job.
 */
#include "job/core/job.h"

#include <ace/Log_Msg.h>

#include <cstring>
#include <new>
#include <sstream>
#include <utility>

#include "common/ace_log_wrapper.h"
#include "common/text_conv.h"
#include "common/win32_error.h"
#include "job/core/file_helpers.h"
#include "job/core/job_cmd_queue.h"
#include "job/core/job_folders.h"
#include "job/core/job_notify_manager.h"
#include "job/core/job_state.h"
#include "plandeck/backup_job_definition.h"
#include "wirekit/error_codes.h"
#include "wirekit/http_tables.h"

namespace {

// The process-wide notify manager; every event in this file is posted through it.
JobNotifyManagerImpl* notify_manager() {
    return ATL::CComSingleton<JobNotifyManagerImpl, ATL::CComAutoCriticalSection>::instance();
}

// The states from which start begins a new run; start hands any other state to resume.
bool is_final_state(int state) {
    return state == JS_IDLE || state == JS_COMPLETED || state == JS_CANCELLED || state == JS_ERROR;
}

std::string error_text(DWORD code) {
    std::ostringstream text;
    print_win32_error(text, code);
    return text.str();
}

}  // namespace

// True only when the thread ended within milliseconds; a timeout or a failed wait gives false.
bool JobThread::wait(DWORD milliseconds) const {
    return WaitForSingleObject(handle.get(), milliseconds) == WAIT_OBJECT_0;
}

// The tie between the job and the completion packets it posted: the job cuts
// it at its destruction, after a delivery in progress has returned, so that a
// packet still queued then reaches nobody.
struct Job::CompletionLink {
    // Held by a packet during its delivery and by the destructor while it cuts the tie, so the two
    // never overlap.
    std::mutex lock;
    // The job that packets deliver to; null once the job is being destroyed.
    Job* job;
};

// One is allocated per post and deleted by its own completion; holding the link by shared_ptr
// keeps the mutex alive for packets that outlive the job.
class Job::CompletionPacket : public Io_Completion_Port::Event {
public:
    CompletionPacket(std::shared_ptr<CompletionLink> link, DWORD threadId)
        : link_(std::move(link)), threadId_(threadId) {}

    void completion(DWORD, DWORD, OVERLAPPED*) override {
        {
            std::lock_guard<std::mutex> guard(link_->lock);
            // threadId names the worker that posted this packet; deliverCompletion ignores the
            // packet unless that thread is still the job's worker.
            if (link_->job) link_->job->deliverCompletion(threadId_);
        }
        // The packet deletes itself only after the lock is released.
        delete this;
    }

private:
    std::shared_ptr<CompletionLink> link_;
    DWORD threadId_;
};

Job::Job(JobDefinition* definition)
    : definition_(definition), link_(std::make_shared<CompletionLink>()) {
    link_->job = this;
    // An auto-reset event: a wait that takes the signal clears it, so one emit wakes one poll.
    commandEvent_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // A failed creation is reported as bad_alloc, so a job is never built without its command
    // event.
    if (!commandEvent_.valid()) throw std::bad_alloc();
    activity_.open(definition_->id(), true);
    outcome_.load(definition_->id(), false);
}

Job::~Job() {
    // The order matters: no resume timer can start a run, the worker is paused and joined, and
    // only then is the link cut, so no delivery is in progress when the members go.
    cancelResumeTimer();
    endRun();
    {
        std::lock_guard<std::mutex> guard(link_->lock);
        link_->job = nullptr;
    }
    // A job marked by remove is deleted here, after its worker has ended.
    if (removing()) remove_impl();
    activity_.close();
    HANDLE start = startEvent_.exchange(nullptr);
    if (start) CloseHandle(start);
}

void Job::definition(JobDefinition* definition) {
    // Passing the same pointer again changes nothing; resetting the unique_ptr to it would delete
    // it.
    if (definition == definition_.get()) return;
    // The run that uses the old definition must have ended first.
    join();
    // The dispatcher's thread may be delivering the last run's completion,
    // which reads the definition: the old one goes between two deliveries.
    std::unique_ptr<JobDefinition> old;
    // old is declared before guard, so it is destroyed after the lock is released and the old
    // definition is deleted outside the lock.
    std::lock_guard<std::mutex> guard(link_->lock);
    old = std::exchange(definition_, std::unique_ptr<JobDefinition>(definition));
}

// Returns false only without an activity record or when signalling fails; a job that is pausing,
// paused or in a final state other than idle returns true unchanged.
bool Job::pause(bool manual) {
    JobActivity* record = activity_.get();
    if (!record) return false;
    int current = state();
    // An idle job has no worker: it becomes paused at once and nothing is signalled.
    if (current == JS_IDLE) {
        setState(JS_PAUSED);
        record->pausedManually = manual;
        activity_.sync();
        return true;
    }
    if (current >= JS_STARTING && current <= JS_COMPLETING) {
        int requested = requestedTransition();
        if (requested != JS_PAUSING && requested != JS_CANCELING) {
            setRequestedTransition(JS_PAUSING);
            record->pausedManually = manual;
            activity_.sync();
            // The event goes out before the worker can take the command, so
            // that it never arrives after the worker's "paused".
            notify_state(JS_PAUSING);
            return emit(CMD_PAUSE);
        }
        // A request is pending already: signal it again rather than post
        // a second "pausing".
        return emit(requested == JS_PAUSING ? CMD_PAUSE : CMD_STOP);
    }
    return true;
}

bool Job::start() {
    int current = state();
    // For a paused run resume starts a new worker; for a busy one it does nothing and returns
    // true.
    if (!is_final_state(current)) return resume();
    if (!activity_.get()) return false;
    // startTask logs the refusal and returns false before anything is touched.
    if (removing() || locked()) return startTask();  // refused, record untouched
    // A run that wrote its final state may not have ended yet: it must be gone
    // before the record is reset for the next one.
    join();
    activity_.reset(current, false);
    UUID uuid;
    RPC_STATUS status = UuidCreate(&uuid);
    if (status != RPC_S_OK) {
        log_message(LM_ERROR, "Failed to create uuid for job {%s} instance, error = %d, %s.\n",
                    id(), static_cast<int>(status), error_text(static_cast<DWORD>(status)).c_str());
        return false;
    }
    // The UUID's bytes go into the record, which instanceId and the logs show as text.
    std::memcpy(activity_->instanceId, &uuid, sizeof uuid);
    log_message(LM_INFO,
                "Create uuid for job {%s} instance, the uuid created is %s, error = %d, %s.\n",
                id(), activity_->instanceText().c_str(), 0, error_text(0).c_str());
    return startTask();
}

bool Job::resume() {
    int current = state();
    // States below JS_STARTING in enum order have nothing to resume; a busy run needs no resume;
    // only a paused run gets a new worker.
    if (current < JS_STARTING) return false;
    if (current <= JS_COMPLETING) return true;
    if (current != JS_PAUSED) return false;
    join();
    // resumeFlag is set for the new run, and dumpState reports a running job that has it as
    // resuming.
    activity_->resumeFlag = 1;
    return startTask();
}

// Only marks the job: the deletion itself happens in the destructor through remove_impl. A second
// call returns true, and a failed stop leaves the job unmarked.
bool Job::remove() {
    if (removing()) {
        log_message(LM_INFO, "Job %s is removing.\n", id());
        return true;
    }
    if (running() && !stop()) {
        log_message(LM_ERROR, "Failed to stop job %s.\n", id());
        return false;
    }
    removing_ = true;
    return true;
}

bool Job::wait(DWORD milliseconds) const {
    // No worker counts as ended.
    std::shared_ptr<JobThread> thread = worker();
    return !thread || thread->wait(milliseconds);
}

std::shared_ptr<JobThread> Job::worker() const {
    // The copy taken under the lock keeps the thread object alive for the caller even if join
    // takes worker_ away meanwhile.
    std::lock_guard<std::mutex> guard(workerLock_);
    return worker_;
}

bool Job::lock(bool locked) {
    // The argument comes back as given.
    locked_ = locked;
    return locked;
}

// These readers give a neutral value (JS_NONE, 0 or empty) while the record is not open.
int Job::state() const { return activity_.get() ? activity_->state.load() : JS_NONE; }

int Job::requestedTransition() const {
    return activity_.get() ? activity_->requestedTransition.load() : 0;
}

void Job::setState(int state) {
    if (activity_.get()) activity_->state = state;
}

void Job::setRequestedTransition(int transition) {
    if (activity_.get()) activity_->requestedTransition = transition;
}

std::string Job::instanceId() const {
    return activity_.get() ? activity_->instanceText() : std::string();
}

int Job::lastRunState() const { return activity_.get() ? activity_->lastRunState.load() : JS_NONE; }

std::wstring Job::file() const {
    return activity_.get() ? activity_->currentFilePath() : std::wstring();
}

int Job::progress() const { return activity_.get() ? activity_->progress() : 0; }

int Job::fileProgress() const { return activity_.get() ? activity_->fileProgress() : 0; }

int Job::speed() const { return activity_.get() ? activity_->speed() : 0; }

int Job::remainTime() const { return activity_.get() ? activity_->remainTime() : 0; }

bool Job::lastRunTime(int& date, int& time) const {
    // A run time of 0 means none: both outputs become 0 and the result is false.
    return toDateTime(activity_.get() ? activity_->lastRunTime.load() : 0, date, time);
}

bool Job::nextRunTime(int& date, int& time) const {
    return toDateTime(activity_.get() ? activity_->nextRunTime.load() : 0, date, time);
}

bool Job::isRunOnce() const {
    // Only backup definitions carry a schedule; every other type counts both as run once and as
    // manual.
    if (definition_->type() != JobDefinition::Backup) return true;
    return static_cast<const BackupJobDefinition&>(*definition_).schedule().type() ==
           Schedule::Once;
}

bool Job::isManual() const {
    if (definition_->type() != JobDefinition::Backup) return true;
    return static_cast<const BackupJobDefinition&>(*definition_).schedule().type() ==
           Schedule::Manual;
}

bool Job::toJSON(json_spirit::Object& object) const {
    JobActivity* record = activity_.get();
    if (!record) return false;
    int recordState = state();
    int requested = requestedTransition();
    // A pending pause or cancel is reported instead of the recorded state, so the request shows at
    // once.
    int reported = requested == JS_PAUSING || requested == JS_CANCELING ? requested : recordState;
    object["id"] = id();
    object["state"] = jobStateToString(reported);
    // Progress fields go out only for the states from JS_STARTING to JS_PAUSED in enum order.
    if (reported >= JS_STARTING && reported <= JS_PAUSED) {
        object["progress"] = record->progress();
        object["file"] = to_utf8(record->currentFilePath().c_str(), -1);
        object["fileProgress"] = record->fileProgress();
        object["remainTime"] = record->remainTime();
        object["speed"] = record->speed();
        uint32_t fileState = record->currentFileState;
        // currentFileState 1 reads as encoding, 2 as transfer, and any other value as none.
        object["currentFileState"] = fileState == 1   ? "encoding"
                                     : fileState == 2 ? "transfer"
                                                      : "none";
        if (recordState == JS_PAUSED)
            object["paused-manually"] = static_cast<int>(record->pausedManually ? 1 : 0);
    }
    return true;
}

JobOutcome Job::lastRunOutcome() const {
    std::lock_guard<std::mutex> guard(outcomeLock_);
    return outcome_;
}

void Job::keepOutcome(const JobOutcome& outcome) {
    // The restorer keeps the caller's last error across the save.
    last_error_restorer keep;
    outcome.save(id());
    JobOutcome kept = outcome;
    // The full outcome is saved; the copy kept in memory drops its failures list.
    kept.failures.clear();
    std::lock_guard<std::mutex> guard(outcomeLock_);
    outcome_ = std::move(kept);
}

// Only the listed codes count; pausesForNetwork adds HTTP 401 and 406 to them.
bool Job::is_network_error(DWORD code) const {
    switch (code) {
        case 10024:
        case 10049:
        case 10050:
        case 10051:
        case 10053:
        case 10054:
        case 10057:
        case 10058:
        case 10060:
        case 10064:
        case 10065:
        case 10067:
        case 10070:
        case 10101:
        case 0x200101F7:  // HTTP 503
        case 0x200101F8:  // HTTP 504
            return true;
        default:
            return false;
    }
}

// The base class accepts no command text.
bool Job::commandimpl(const std::string&) { return false; }

// True means the run goes on; false means it must stop working (a stop, a pause it takes, or a
// failed wait). With a zero timeout the event is consulted only after emit set commandPending_, so
// otherwise such a poll makes no wait call.
bool Job::pollEvent(DWORD timeout) {
    for (;;) {
        // A poll that does not wait looks at the event only once a command
        // was signalled since the last look.
        DWORD woken = WAIT_TIMEOUT;
        if (timeout != 0 || commandPending_.load(std::memory_order_acquire)) {
            // The flag is cleared before the wait, so a command signalled during the wait sets it
            // again for the next poll.
            commandPending_.store(false, std::memory_order_relaxed);
            woken = WaitForSingleObject(commandEvent_.get(), timeout);
        }
        if (woken == WAIT_TIMEOUT) {
            int current = state();
            // With nothing signalled a busy run goes on, and any other state stops it.
            return current >= JS_STARTING && current <= JS_COMPLETING;
        }
        if (woken != WAIT_OBJECT_0) {
            log_message(LM_ERROR, "WaitForSingleObject failed. errorcode = %d, %m.\n",
                        static_cast<int>(GetLastError()));
            // A failed wait drops the pending request and stops the run.
            setRequestedTransition(0);
            return false;
        }
        int current = state();
        // commandCode_ was stored before the event was set, so it names the command that woke this
        // wait.
        switch (commandCode_.load()) {
            case CMD_STOP:
                log_message(LM_INFO, "Event STOP.\n");
                setRequestedTransition(0);
                // A starting or running run turns canceling and a paused one is cancelled at once;
                // other states are at most synced, and the run is told to stop all the same.
                if (current == JS_STARTING || current == JS_RUNNING) {
                    setState(JS_CANCELING);
                    activity_.sync();
                } else if (current == JS_PAUSED) {
                    setState(JS_CANCELLED);
                    activity_.sync();
                } else if (current != JS_PAUSING && current != JS_CANCELING &&
                           current != JS_CANCELLED) {
                    activity_.sync();
                }
                return false;
            case CMD_PAUSE:
                setRequestedTransition(0);
                log_message(LM_INFO, "Event PAUSE.\n");
                // A starting or running run turns pausing and stops. Otherwise the pause is not
                // taken: false when already pausing, paused or canceling, true for any other
                // state, such as completing.
                if (current == JS_STARTING || current == JS_RUNNING) {
                    setState(JS_PAUSING);
                    activity_.sync();
                    return false;
                }
                activity_.sync();
                return !(current == JS_PAUSING || current == JS_PAUSED || current == JS_CANCELING);
            case CMD_RESUME:
                log_message(LM_INFO, "Event RESUME.\n");
                setRequestedTransition(0);
                // Only a paused run changes state; a resume always lets the run go on.
                if (current == JS_PAUSED) {
                    setState(JS_RUNNING);
                    activity_.sync();
                }
                return true;
            default:
                break;  // no command of ours: wait again
        }
    }
}

bool Job::startTask() {
    if (removing()) {
        log_message(LM_INFO, "Job %s is removing, do not allow to start.\n", id());
        return false;
    }
    if (locked()) {
        log_message(LM_INFO, "Job %s is locked temporarily, do not allow to start.\n", id());
        return false;
    }
    join();  // never two workers on one record
    // A command signalled to the run before (a pause asked for twice, a stop
    // that came after the run's last control point) is not the new run's.
    ResetEvent(commandEvent_.get());
    commandCode_ = 0;
    commandPending_ = false;
    stopAfterPause_ = false;
    // A manual-reset event, so the wait below sees it however late the run sets it; the
    // scoped_handle closes it when startTask returns.
    scoped_handle started(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!started.valid()) return false;
    startEvent_ = started.get();
    auto thread = std::make_shared<JobThread>();
    thread->handle.reset(
        CreateThread(nullptr, 0, run_wrapper, this, CREATE_SUSPENDED, &thread->id));
    if (!thread->handle.valid()) {
        startEvent_ = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(workerLock_);
        worker_ = thread;
    }
    running_ = true;  // before the thread runs, so that a stop now reaches it
    ResumeThread(thread->handle.get());
    const HANDLE waits[2] = {started.get(), thread->handle.get()};
    // Waits until the run signals started or its thread ends without signalling; once the thread
    // was created, startTask returns true either way.
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // From here on setStartEvent finds no event and fails.
    startEvent_ = nullptr;
    return true;
}

DWORD Job::run_wrapper(LPVOID parameter) {
    Job* job = static_cast<Job*>(parameter);
    job->running_ = true;
    // Each run begins with no notified error or reason; the reason is guarded by outcomeLock_
    // because lastNotifiedReason reads it from other threads.
    job->notifiedError_ = 0;
    {
        std::lock_guard<std::mutex> guard(job->outcomeLock_);
        job->notifiedReason_.clear();
    }
    job->run();
    // What the run's threads freed stays in their allocator arenas, which would keep the peak
    // of the largest run for the life of the service: it goes back to the system now.
    HeapCompact(GetProcessHeap(), 0);
    // The flag is taken before the state is read, and stopRun sets it before
    // it reads the state: one of the two sees the other's side.
    if (job->stopAfterPause_.exchange(false) && job->state() == JS_PAUSED) {
        log_message(LM_INFO, "Job %s paused while a stop was pending: stopping it.\n", job->id());
        // The stop is queued and not carried out on this thread: cancelPausedRun joins the worker,
        // which is this thread.
        JobCmdQueueImpl::instance()->add(job->id(), "stop");
    }
    // Cleared last, after the heap compaction and the pending-stop check.
    job->running_ = false;
    return 0;
}

bool Job::setStartEvent() {
    HANDLE started = startEvent_.load();
    // Only an existing event that could be set counts as success, and the run is then logged as
    // running.
    if (started && SetEvent(started)) {
        std::ostringstream text;
        dumpState(text, JS_RUNNING);
        log_message(LM_INFO, "%s.\n", text.str().c_str());
        return true;
    }
    // With no event there is no system error to report, so ERROR_INVALID_HANDLE is set for the
    // logged text.
    if (!started) SetLastError(ERROR_INVALID_HANDLE);
    log_message(LM_ERROR, "Failed to signal backup job {%s} start event, %s.\n", id(),
                error_text(GetLastError()).c_str());
    return false;
}

bool Job::postCompletion() {
    // The packet records the posting thread, which must still be the worker for the delivery to
    // act.
    auto* packet = new CompletionPacket(link_, GetCurrentThreadId());
    Iocp_Dispatcher* dispatcher = Iocp_Dispatcher::instance();
    if (dispatcher->post(
            0, reinterpret_cast<ULONG_PTR>(static_cast<Io_Completion_Port::Event*>(packet)),
            nullptr))
        return true;
    // Only a failed post leaves the packet with this function; otherwise the packet deletes itself
    // at delivery.
    delete packet;
    return false;
}

// Runs on the dispatcher's thread with the link's lock held, so the destructor cannot finish
// meanwhile.
void Job::deliverCompletion(DWORD threadId) {
    log_message(LM_INFO, "Job {%s, %s} is completing.\n", id(),
                to_utf8(definition_->name(), -1).c_str());
    std::shared_ptr<JobThread> thread;
    {
        std::lock_guard<std::mutex> guard(workerLock_);
        // A packet from a thread that is no longer the worker, for instance one joined by a newer
        // start, changes nothing.
        if (!worker_ || worker_->id != threadId) return;
        thread = worker_;
    }
    // The worker stays the job's until its thread has ended, so that a start
    // meanwhile joins it before it resets the record.
    thread->wait(INFINITE);
    // The wait above is made without workerLock_, so worker() and join are not blocked while the
    // thread ends.
    std::lock_guard<std::mutex> guard(workerLock_);
    // A newer run may have started (and joined this one) meanwhile: its
    // worker and its requested transition are not this completion's.
    if (worker_ != thread) return;
    worker_.reset();
    setRequestedTransition(0);
}

void Job::endRun() {
    int current = state();
    // Job::pause is called by its qualified name, so this base version runs even from the
    // destructor; a busy run is asked to pause, not counted as a manual pause.
    if (current == JS_STARTING || current == JS_RUNNING || current == JS_COMPLETING)
        Job::pause(false);
    join();
}

bool Job::join() {
    std::shared_ptr<JobThread> thread;
    {
        std::lock_guard<std::mutex> guard(workerLock_);
        // The worker is swapped out under the lock and waited for outside it; afterwards worker_
        // is empty, so a late completion finds nothing of its own.
        thread.swap(worker_);
    }
    return !thread || thread->wait(INFINITE);
}

bool Job::notify_state(int state) {
    return notify_manager()->post(
        new Event_State(definition_->user(), id(), definition_->name(), state));
}

bool Job::notify_state() { return notify_state(state()); }

// The code and reason are kept for later readers; the text sent is the reason when one is given,
// otherwise the text job_error_form gives for code.
bool Job::notify_error(DWORD code, const std::string& reason) {
    notifiedError_ = code;
    {
        std::lock_guard<std::mutex> guard(outcomeLock_);
        notifiedReason_ = reason;
    }
    int errorCode = 0;
    std::string told;
    job_error_form(code, errorCode, told);
    if (!reason.empty()) told = reason;
    return notify_manager()->post(new Event_Job_Error(
        definition_->user(), id(), definition_->name(), state(), errorCode, told.c_str()));
}

std::string Job::lastNotifiedReason() const {
    std::lock_guard<std::mutex> guard(outcomeLock_);
    return notifiedReason_;
}

bool Job::emit(int code) {
    // The code is stored before the event is set, so the woken poll reads it; commandPending_
    // follows with release order, pairing with pollEvent's acquire. The result is whether SetEvent
    // succeeded.
    commandCode_ = code;
    bool set = SetEvent(commandEvent_.get()) != FALSE;
    commandPending_.store(true, std::memory_order_release);
    return set;
}

bool Job::pausesForNetwork(DWORD code) const {
    return is_network_error(code) || code == http_error_code(401) || code == http_error_code(406);
}

// A busy run with no pending pause gets an ordinary stop request. A busy run with a pending pause,
// or one already pausing, gets stopAfterPause_, so a pause it still takes ends as a stop. A paused
// run is cancelled here through endPaused, and any other state is left as it is, returning true.
bool Job::stopRun(const std::function<void()>& endPaused) {
    int current = state();
    bool busy = current >= JS_STARTING && current <= JS_COMPLETING;
    if (busy && requestedTransition() != JS_PAUSING) return requestStop();
    if (busy || current == JS_PAUSING) {
        // Set before the state is read again below, pairing with run_wrapper's exchange-then-read:
        // either this call sees the pause or the worker sees the flag.
        stopAfterPause_ = true;
        if (busy) {
            // The pause may not have been taken yet: the stop takes its place.
            setRequestedTransition(JS_CANCELING);
            activity_.sync();
            notify_state(JS_CANCELING);
            if (!emit(CMD_STOP)) return false;
        }
        // While the run has not paused yet, run_wrapper queues the stop once it ends paused.
        if (state() != JS_PAUSED) return true;  // the worker passes the stop on
    } else if (current != JS_PAUSED) {
        return true;
    }
    cancelPausedRun(endPaused);
    return true;
}

void Job::cancelPausedRun(const std::function<void()>& end) {
    // The worker of the run that paused may still be ending it (releasing
    // what the run held, posting its end).
    join();
    stopAfterPause_ = false;  // this stop is the one that was pending
    if (!activity_->pausedManually) cancelResumeTimer();
    setRequestedTransition(JS_CANCELING);
    setState(JS_CANCELING);
    notify_state();
    activity_.sync();
    // end runs while the record shows canceling, and the request is cleared only after end
    // returns.
    end();
    setRequestedTransition(0);
    activity_.sync();
}

bool Job::requestStop() {
    int requested = requestedTransition();
    // A pending request is signalled again without a second notification, and a pending pause
    // stays a pause.
    if (requested == JS_CANCELING || requested == JS_PAUSING)
        return emit(requested == JS_PAUSING ? CMD_PAUSE : CMD_STOP);
    setRequestedTransition(JS_CANCELING);
    activity_.sync();
    notify_state(JS_CANCELING);
    return emit(CMD_STOP);
}

void Job::dumpState(std::ostream& out, int state) const {
    JobActivity* record = activity_.get();
    out << "Job {" << id() << ", " << to_utf8(definition_->name(), -1) << "} instance {"
        << (record ? record->instanceText() : std::string()) << "} is ";
    // A running record with resumeFlag set is printed as resuming.
    out << (state == JS_RUNNING && record && record->resumeFlag ? "resuming"
                                                                : jobStateToString(state));
    if (!record) {
        out << ".";
        return;
    }
    if (state == JS_STARTING || state == JS_RUNNING || state == JS_PAUSED) {
        // In the middle of a file the line names the file and its offset; between files it names
        // the next file's number, filesDone + 1.
        if (record->currentFileDone < record->currentFileSize) {
            out << " at file " << record->filesDone << " \""
                << to_utf8(record->currentFilePath().c_str(), -1) << "\" size "
                << record->currentFileSize << " offset " << record->currentFileDone;
        } else if (record->filesDone < record->totalFiles) {
            out << " at file " << (record->filesDone + 1);
        }
    } else if (state == JS_COMPLETING) {
        out << "used time: " << record->elapsedTime / 10000000;
    } else {
        out << ".";
    }
}

bool Job::remove_impl() {
    // The record is closed before its folder is discarded.
    activity_.close();
    // Out of the jobs folder at once: a removal cut short never brings the
    // job back at the next start.
    std::wstring folder = job_folder(id());
    if (!folder.empty()) discard_job_folder(folder);
    notify_state(JS_DELETED);
    return true;
}

bool Job::toDateTime(uint64_t fileTime, int& date, int& time) {
    date = time = 0;
    if (fileTime == 0) return false;
    // The 64-bit value splits into FILETIME's low and high halves.
    FILETIME value = {static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME calendar;
    if (!FileTimeToSystemTime(&value, &calendar)) return false;
    // The digits are packed as year, month and day, and as hour, minute and second: 13:07:09 gives
    // 130709.
    date = (calendar.wYear * 100 + calendar.wMonth) * 100 + calendar.wDay;
    time = (calendar.wHour * 100 + calendar.wMinute) * 100 + calendar.wSecond;
    return true;
}

bool Job::armResumeTimer(std::unique_ptr<ResumeTimer> timer, uint64_t milliseconds) {
    // Any earlier timer is cancelled and freed first, so at most one is held.
    cancelResumeTimer();
    std::lock_guard<std::mutex> guard(timerLock_);
    resumeTimer_ = std::move(timer);
    // The timer stays held even when scheduling fails with -1, so cancelResumeTimer still frees
    // it.
    return Iocp_Dispatcher::instance()->schedule_after_ms(resumeTimer_.get(), milliseconds) != -1;
}

bool Job::cancelResumeTimer() {
    std::unique_ptr<ResumeTimer> timer;
    {
        std::lock_guard<std::mutex> guard(timerLock_);
        // The timer is taken out under timerLock_, cancelled outside it, and destroyed when this
        // function returns.
        timer.swap(resumeTimer_);
    }
    if (!timer) return false;
    // Once cancelled under the dispatcher's lock the timer cannot be running.
    Iocp_Dispatcher::instance()->cancel_timer(timer.get());
    return true;
}

bool Job::hasResumeTimer() const {
    std::lock_guard<std::mutex> guard(timerLock_);
    return resumeTimer_ != nullptr;
}
