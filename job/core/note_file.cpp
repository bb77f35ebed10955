/*
 * Reads and writes a note as one whole text through Win32 file handles. write_note creates or
 * truncates the file, writes the text in a single call and flushes only when asked. read_note
 * gathers the text in 4 KiB chunks up to a cap.
 */
#include "job/core/note_file.h"

#include "common/holders.h"
#include "platform/win32.h"

namespace {

constexpr size_t kMaxNote = 64 * 1024;

}  // namespace

bool write_note(const std::wstring& path, const std::string& text, bool durable) {
    scoped_handle note(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!note.valid()) return false;
    DWORD written = 0;
    return WriteFile(note.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size() && (!durable || FlushFileBuffers(note.get()));
}

std::string read_note(const std::wstring& path) {
    scoped_handle note(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string text;
    if (!note.valid()) return text;
    char chunk[4096];
    DWORD read = 0;
    // Reading stops once the cap is reached: a long note stops after 16 chunks of 4096 bytes,
    // exactly 64 KiB.
    while (text.size() < kMaxNote && ReadFile(note.get(), chunk, sizeof chunk, &read, nullptr) &&
           read > 0)
        text.append(chunk, read);
    return text;
}
