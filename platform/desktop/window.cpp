// Window classes and windows: their registry, creation and destruction, and
// the procedures' defaults.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/desktop/gui_remote_hooks.h"
#include "platform/desktop/window_broadcast.h"
#include "platform/desktop/window_core.h"
#include "platform/kernel/host_names.h"
#include "platform/win/errors.h"
#include "platform/win/gui.h"
#include "platform/win/sync.h"
#include "platform/win/time.h"

namespace tovel::platform {
namespace {

// One registered class, shared by the name map and the atom map. Every window made from it copies
// procedure and gets a zeroed-or-sized extra store of extra_bytes.
struct WindowClass {
    ATOM atom;
    std::wstring name;
    WNDPROC procedure;
    size_t extra_bytes;
};

// Process-wide state, all guarded by lock. Each class sits in both classes and atoms as the same
// shared object, and windows are keyed by the handle's integer value.
struct Registry {
    std::mutex lock;
    std::map<std::wstring, std::shared_ptr<WindowClass>> classes;
    std::unordered_map<ATOM, std::shared_ptr<WindowClass>> atoms;
    // Atoms run upward from 0xC000, and register_class refuses once this reaches 0xFFFF, so the
    // last atom handed out is 0xFFFE and at most 0x3FFF classes can exist.
    ATOM next_atom = 0xC000;
    // Records are shared, so one erased here stays alive while any caller of find_window or
    // all_windows still holds it.
    std::unordered_map<uintptr_t, std::shared_ptr<WindowRecord>> windows;
    // Advanced by 4 per window under lock: the first window is 0x20000, the second 0x20004, and
    // handles only ever grow.
    uintptr_t next_window = 0x20000;
};

Registry& registry() {
    // A function-local static is initialised once even when the first calls race. Because the
    // object is never deleted, calls made while other statics are being destroyed still find it.
    static auto* instance = new Registry;  // lives until the process ends
    return *instance;
}

// A pointer value below 0x10000 is read as an atom number, not as a string, so such a value is
// never dereferenced.
bool is_atom(const void* name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// Fails with 0 and ERROR_INVALID_PARAMETER for a null procedure, an empty name or negative extra
// bytes. Names are compared exactly by std::map, so names differing only in case are two classes.
ATOM register_class(const std::wstring& name, WNDPROC procedure, int extra_bytes) {
    if (!procedure || name.empty() || extra_bytes < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    // A full atom range is reported with the same error as a duplicate name, so a caller cannot
    // tell the two apart.
    if (all.classes.count(name) || all.next_atom == 0xFFFF) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Post-increment: the first class gets 0xC000 and leaves next_atom at 0xC001.
    auto made = std::make_shared<WindowClass>(
        WindowClass{all.next_atom++, name, procedure, static_cast<size_t>(extra_bytes)});
    all.classes[name] = made;
    all.atoms[made->atom] = made;
    return made->atom;
}

// An atom value is looked up in atoms and anything else is read as a NUL-terminated wide name. An
// atom never given out fails the same way as an unknown name.
std::shared_ptr<WindowClass> find_class(LPCWSTR name) {
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    if (is_atom(name)) {
        auto it = all.atoms.find(static_cast<ATOM>(reinterpret_cast<uintptr_t>(name)));
        if (it != all.atoms.end()) return it->second;
    } else {
        auto it = all.classes.find(name);
        if (it != all.classes.end()) return it->second;
    }
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
}

// Copies only direct children (equal parent) under the lock. The caller can then recurse and call
// forget, which takes the same lock again, without deadlocking.
std::vector<std::shared_ptr<WindowRecord>> children_of(HWND parent) {
    std::vector<std::shared_ptr<WindowRecord>> children;
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    for (auto& entry : all.windows)
        if (entry.second->parent == parent) children.push_back(entry.second);
    return children;
}

// Marks the window gone, so that no message reaches it any more, and answers
// with 0 what was sent to it and not yet run.
void close_off(WindowRecord& window) {
    // Removed sends are gathered here and answered only after the queue lock is released, so
    // complete never runs under it.
    std::deque<std::shared_ptr<SentMessage>> dropped;
    {
        std::lock_guard<std::mutex> guard(window.queue->lock);
        // Set under the queue lock in the same step that strips the window's pending sends. Anyone
        // holding that lock sees both changes or neither.
        window.gone = true;
        auto& sent = window.queue->sent;
        for (auto it = sent.begin(); it != sent.end();) {
            if ((*it)->window == window.handle) {
                dropped.push_back(std::move(*it));
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
        // The window's timers go too. erase returns the next element, and it + 1 is used
        // otherwise, so timers is a random-access container.
        auto& timers = window.queue->timers;
        for (auto it = timers.begin(); it != timers.end();)
            it = it->window == window.handle ? timers.erase(it) : it + 1;
    }
    // Every removed send gets the result 0 in place of a reply from the procedure.
    for (auto& sent : dropped) complete(*sent, 0);
}

// Erasing by handle value is a no-op for a handle already gone, so a second call is harmless.
// IsWindow turns false from here on.
void forget(HWND window) {
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    all.windows.erase(reinterpret_cast<uintptr_t>(window));
}

// WM_DESTROY, the children (of this thread) destroyed, WM_NCDESTROY.
void destroy_tree(WindowRecord& window) {
    // Set before any message is sent. A DestroyWindow from inside WM_DESTROY, the recursion at the
    // children, and the WM_CREATE failure path all check it and do not start a second teardown.
    window.destroying = true;
    window_going(window);
    call_procedure(window, WM_DESTROY, 0, 0);
    // The snapshot is taken after WM_DESTROY, so children made during it are included. Children
    // owned by another thread's queue are skipped and stay registered.
    for (auto& child : children_of(window.handle))
        if (child->queue == window.queue && !child->destroying) destroy_tree(*child);
    // Sent only after every same-thread child has had its own WM_NCDESTROY, so the parent's last
    // message comes after its children's.
    call_procedure(window, WM_NCDESTROY, 0, 0);
    // Forgotten before its senders are let go, so that none finds it still there.
    forget(window.handle);
    close_off(window);
}

std::wstring wide(LPCSTR text) {
    // Null gives an empty string. Otherwise strlen bytes go through the host-name conversion.
    return text ? wide_from_host_name(text, std::strlen(text)) : std::wstring();
}

}  // namespace

// The returned pointer keeps the record alive even if the window is destroyed meanwhile. A null or
// unknown handle gives nullptr and ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<WindowRecord> find_window(HWND window) {
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    auto it = all.windows.find(reinterpret_cast<uintptr_t>(window));
    if (it != all.windows.end()) return it->second;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

LRESULT call_procedure(const WindowRecord& window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The procedure is loaded once per call, so a SetWindowLongPtrW(GWLP_WNDPROC) from another
    // thread affects the next call, not one already running.
    return window.procedure.load()(window.handle, message, wParam, lParam);
}

void forget_windows_of(const ThreadQueue& queue) {
    // Declared before guard, so it is destroyed after the lock is released. Records whose last
    // reference is here are therefore freed outside the registry lock. No messages are sent to
    // them.
    std::vector<std::shared_ptr<WindowRecord>> dropped;  // destroyed outside the lock
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    for (auto it = all.windows.begin(); it != all.windows.end();) {
        if (it->second->queue.get() == &queue) {
            dropped.push_back(std::move(it->second));
            it = all.windows.erase(it);
        } else {
            ++it;
        }
    }
}

// Copies under the lock and sorts outside it. Handles are handed out in rising order, so the
// result is creation order.
std::vector<std::shared_ptr<WindowRecord>> all_windows() {
    std::vector<std::shared_ptr<WindowRecord>> every;
    {
        auto& all = registry();
        std::lock_guard<std::mutex> guard(all.lock);
        every.reserve(all.windows.size());
        for (auto& entry : all.windows) every.push_back(entry.second);
    }
    std::sort(every.begin(), every.end(), [](const auto& a, const auto& b) {
        return reinterpret_cast<uintptr_t>(a->handle) < reinterpret_cast<uintptr_t>(b->handle);
    });
    return every;
}

// Includes message-only windows, whose parent was cleared at creation. The order follows the
// unordered map and is unspecified.
std::vector<HWND> top_level_windows() {
    std::vector<HWND> windows;
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    for (auto& entry : all.windows)
        if (!entry.second->parent) windows.push_back(entry.second->handle);
    return windows;
}

}  // namespace tovel::platform

using tovel::platform::call_procedure;
using tovel::platform::find_window;
using tovel::platform::registry;
using tovel::platform::WindowRecord;

// Fails with ERROR_INVALID_PARAMETER for a null struct, a null name or an atom-valued name. Only
// the name, lpfnWndProc and cbWndExtra are passed on, and other fields are not read.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    if (!windowClass || !windowClass->lpszClassName ||
        tovel::platform::is_atom(windowClass->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return tovel::platform::register_class(windowClass->lpszClassName, windowClass->lpfnWndProc,
                                           windowClass->cbWndExtra);
}

// Same checks as the W form. The name is converted with wide before registering, so an A name and
// the W name it converts to are the same class.
ATOM RegisterClassExA(const WNDCLASSEXA* windowClass) {
    if (!windowClass || !windowClass->lpszClassName ||
        tovel::platform::is_atom(windowClass->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return tovel::platform::register_class(tovel::platform::wide(windowClass->lpszClassName),
                                           windowClass->lpfnWndProc, windowClass->cbWndExtra);
}

// Resolves class and parent, then registers the record before any message, so the procedure can
// use its handle in WM_NCCREATE. It fills the UI state and sends WM_NCCREATE and then WM_CREATE.
// Only after both succeed does it start the top-level services and window_created.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID parameter) {
    // A null class name is reported as a class not found, not as a bad parameter.
    if (!className) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto windowClass = tovel::platform::find_class(className);
    if (!windowClass) return nullptr;
    // HWND_MESSAGE becomes a null parent with message_only set. Such windows count as top-level
    // here and at the clock watch, but skip the broadcast and hook services.
    const bool message_only = parent == HWND_MESSAGE;
    if (message_only) parent = nullptr;
    // The parent may belong to any thread. An unknown parent fails with the error find_window set.
    if (parent && !find_window(parent)) return nullptr;
    // The window belongs to the calling thread's queue. DestroyWindow and DispatchMessageW later
    // accept only that thread.
    auto own = tovel::platform::own_queue();
    std::shared_ptr<WindowRecord> window;
    {
        auto& all = registry();
        std::lock_guard<std::mutex> guard(all.lock);
        HWND handle = reinterpret_cast<HWND>(all.next_window);
        all.next_window += 4;
        window = std::make_shared<WindowRecord>(handle, own, parent, windowClass->procedure,
                                                windowClass->extra_bytes);
        all.windows[reinterpret_cast<uintptr_t>(handle)] = window;
    }
    {
        std::lock_guard<std::mutex> guard(tovel::platform::ui_lock());
        auto& ui = window->ui;
        ui.style = style;
        ui.ex_style = exStyle;
        ui.message_only = message_only;
        // WS_CHILD without a parent, or a parent without WS_CHILD, gives a non-child window.
        ui.child = parent && (style & WS_CHILD);
        ui.topmost = (exStyle & WS_EX_TOPMOST) != 0;
        // CW_USEDEFAULT becomes 0 and negative sizes clamp to 0. For example, x CW_USEDEFAULT, y
        // 10, width -5 and height 20 give the rect {0, 10, 0, 30}.
        const int left = x == CW_USEDEFAULT ? 0 : x;
        const int top = y == CW_USEDEFAULT ? 0 : y;
        const int w = width == CW_USEDEFAULT ? 0 : std::max(width, 0);
        const int h = height == CW_USEDEFAULT ? 0 : std::max(height, 0);
        ui.rect = {left, top, left + w, top + h};
        // The menu argument is the control id, and only for child windows.
        if (ui.child) ui.id = reinterpret_cast<UINT_PTR>(menu);
        // Incremented only under ui_lock, so each later window gets a larger z, starting at 1.
        static uint64_t next_z = 0;
        ui.z = ++next_z;
        if (windowName) ui.text = windowName;
        ui.class_name = windowClass->name;
    }
    // The struct carries the arguments as given, not the clamped rect. For a message-only window
    // hwndParent is null, since parent was cleared above.
    CREATESTRUCTW create = {parameter,
                            instance,
                            menu,
                            parent,
                            height,
                            width,
                            y,
                            x,
                            static_cast<LONG>(style),
                            windowName,
                            windowClass->name.c_str(),
                            exStyle};
    LPARAM lParam = reinterpret_cast<LPARAM>(&create);
    // On refusal only WM_NCDESTROY is sent, with no WM_DESTROY. Pending sends are answered with 0,
    // the record is removed, and the call returns null with the last error set to 0.
    if (!call_procedure(*window, WM_NCCREATE, 0, lParam)) {
        call_procedure(*window, WM_NCDESTROY, 0, 0);
        tovel::platform::close_off(*window);
        tovel::platform::forget(window->handle);
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    // -1 runs the full teardown, unless the procedure already began destroying itself, for example
    // with DestroyWindow inside WM_CREATE.
    if (call_procedure(*window, WM_CREATE, 0, lParam) == -1) {
        if (!window->destroying) tovel::platform::destroy_tree(*window);
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    // Runs for every window without a parent, message-only ones included.
    if (!parent) tovel::platform::watch_clock_for_windows();
    if (!parent && !message_only) {
        tovel::platform::broadcast::listen();
        tovel::platform::gui::serve_remote_hooks();
    }
    tovel::platform::window_created(*window);
    if (!IsWindow(window->handle)) return nullptr;  // its showing destroyed it
    return window->handle;
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID parameter) {
    std::wstring name = tovel::platform::wide(windowName);
    std::wstring wide_class;
    // An atom is passed through unchanged and a null name stays null, so the W form reports it as
    // not found.
    LPCWSTR class_name = reinterpret_cast<LPCWSTR>(className);  // an atom as it is
    if (className && !tovel::platform::is_atom(className)) {
        wide_class = tovel::platform::wide(className);
        class_name = wide_class.c_str();
    }
    // A null title stays null, not an empty string. wide_class and name outlive the call because
    // they are locals of this frame.
    return CreateWindowExW(exStyle, class_name, windowName ? name.c_str() : nullptr, style, x, y,
                           width, height, parent, menu, instance, parameter);
}

// Only the owning thread may destroy, and any other gets ERROR_ACCESS_DENIED. A window already
// tearing down returns TRUE without a second teardown. A handle already forgotten returns FALSE.
BOOL DestroyWindow(HWND window) {
    auto record = find_window(window);
    if (!record) return FALSE;
    if (record->queue->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!record->destroying) tovel::platform::destroy_tree(*record);
    return TRUE;
}

// True from registration in CreateWindowExW until forget, including during WM_NCCREATE, WM_CREATE,
// WM_DESTROY and WM_NCDESTROY. It never sets the last error.
BOOL IsWindow(HWND window) {
    auto& all = registry();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.windows.count(reinterpret_cast<uintptr_t>(window)) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    auto record = find_window(window);
    if (!record) return 0;
    // Every window here belongs to this process, so the id is always the current one.
    if (processId) *processId = GetCurrentProcessId();
    return record->queue->thread;
}

namespace {

// The window's extra bytes at index, or null (1413) when they are not there.
unsigned char* extra_at(WindowRecord& window, int index) {
    // The check is done in size_t, so a large index cannot overflow int. With 16 extra bytes,
    // indexes 0 to 8 fit and 9 fails. Unaligned indexes are allowed.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > window.extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return nullptr;
    }
    return window.extra.data() + index;
}

}  // namespace

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    auto record = find_window(window);
    if (!record) return 0;
    // The procedure and user data are atomics and are read without extra_lock. Only the byte store
    // needs the lock.
    if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(record->procedure.load());
    if (index == GWLP_USERDATA) return record->user_data.load();
    std::lock_guard<std::mutex> guard(record->extra_lock);
    unsigned char* at = extra_at(*record, index);
    if (!at) return 0;
    LONG_PTR value;
    // memcpy reads an unaligned LONG_PTR without alignment or aliasing trouble.
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Returns the previous value, or 0 on failure, which only the last error tells apart from a stored
// 0.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    auto record = find_window(window);
    if (!record) return 0;
    if (index == GWLP_WNDPROC) {
        // A null procedure is refused, so call_procedure always has a function to call.
        if (!value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        return reinterpret_cast<LONG_PTR>(
            record->procedure.exchange(reinterpret_cast<WNDPROC>(value)));
    }
    if (index == GWLP_USERDATA) return record->user_data.exchange(value);
    std::lock_guard<std::mutex> guard(record->extra_lock);
    unsigned char* at = extra_at(*record, index);
    if (!at) return 0;
    // The read of the old value and the write of the new one happen under one hold of extra_lock,
    // so a concurrent get or set sees one or the other, never a mix.
    LONG_PTR previous;
    std::memcpy(&previous, at, sizeof previous);
    std::memcpy(at, &value, sizeof value);
    return previous;
}

// WM_NCCREATE returns TRUE so creation proceeds, and WM_ERASEBKGND reports the background as
// erased. WM_CLOSE destroys the window, which succeeds only on its owner thread. Every other
// message gives 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    switch (message) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;  // erases when asked to, and validates
            if (BeginPaint(window, &paint)) EndPaint(window, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        default:
            return 0;
    }
}

// Forwards unchanged, so no text in lParam is converted.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// No character messages are ever made from key messages.
BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A WM_TIMER whose lParam is set is a timer callback. It is called directly with the current
    // tick count, on any thread and even with a null hwnd, without looking up the window.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd) return 0;
    auto record = find_window(msg->hwnd);
    if (!record) return 0;
    // A message for another thread's window is refused, not run on this thread.
    if (record->queue->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return call_procedure(*record, msg->message, msg->wParam, msg->lParam);
}

LRESULT DispatchMessageA(const MSG* msg) { return DispatchMessageW(msg); }
