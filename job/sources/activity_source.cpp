/*
 * Encodes and decodes activity source lists as little-endian tagged records. The writer builds
 * each record in a string with the put_ helpers and passes it through put() into a handle stream
 * buffer. It keeps the first write error, so every later call fails until the next open(). The
 * reader pulls large blocks into ahead_ with fill(), copies one whole record at a time into
 * buffer_ in next(), and tracks its own file position as aheadPosition_ plus aheadStart_, which
 * offset() and seek() rely on. The generator collects items from a walk or a path list, and
 * save_source_list writes them beside the target and renames the result into place.
 */
#include "job/sources/activity_source.h"

#include <ace/Log_Msg.h>

#include <cstring>
#include <cwchar>

#include "common/ace_log_wrapper.h"
#include "common/text_conv.h"
#include "common/utf16le.h"
#include "common/win32_error.h"
#include "job/core/file_helpers.h"
#include "job/core/job_volume.h"
#include "job/sources/covering_sources.h"

namespace {

// Bytes of every record's head: four tag bytes and the u16 total length at 4; an "ESET" record is
// only this.
constexpr size_t kHead = 6;
// What a reader reads of its file at once (at least one record of the most).
constexpr size_t kReadAhead = 65536;
// Where a "VOLB" name starts: after the head, the u16 byte count at 6 and the u16 offset at 8. A
// path of kSourceVolumePathMax units gives 10 + 2043 * 2 = 4096 bytes, exactly kSourceRecordMax.
constexpr size_t kVolumeNameAt = 10;
// Where a "FILE"/"DIRB" name starts: the 36 attribute bytes at 6 to 41, ordinal at 42, flag at 46,
// byte count at 50 and offset at 52. A path of kSourceItemPathMax units makes 54 + 2021 * 2 = 4096
// bytes.
constexpr size_t kItemNameAt = 54;

// Stores the low 16 bits at at, low byte first; the record must already reach at + 1, since this
// indexes and never grows the string.
void put_u16(std::string& record, size_t at, uint32_t value) {
    record[at] = static_cast<char>(value & 0xFF);
    record[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Two u16 halves, low half first, so 0x11223344 becomes the bytes 44 33 22 11.
void put_u32(std::string& record, size_t at, uint32_t value) {
    put_u16(record, at, value & 0xFFFF);
    put_u16(record, at + 2, value >> 16);
}

// Eight bytes: the low 32 bits of the FILETIME, then the high, the order get_filetime reads them
// back in.
void put_filetime(std::string& record, size_t at, const FILETIME& time) {
    put_u32(record, at, time.dwLowDateTime);
    put_u32(record, at + 4, time.dwHighDateTime);
}

// Little-endian readers matching the put_ helpers; the caller must make sure the bytes lie inside
// the record.
uint32_t get_u16(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8;
}

uint32_t get_u32(const uint8_t* bytes) { return get_u16(bytes) | get_u16(bytes + 2) << 16; }

FILETIME get_filetime(const uint8_t* bytes) {
    FILETIME time;
    time.dwLowDateTime = get_u32(bytes);
    time.dwHighDateTime = get_u32(bytes + 4);
    return time;
}

// A zero-filled record of the tag and length, the head filled in.
std::string record_head(const char (&tag)[5], size_t length) {
    // The length goes into a u16, so callers keep it within kSourceRecordMax; the zero fill leaves
    // every field not set later at 0.
    std::string record(length, '\0');
    std::memcpy(&record[0], tag, 4);
    put_u16(record, 4, static_cast<uint32_t>(length));
    return record;
}

// A null path becomes an empty string so the log messages can still format it.
std::string utf8_of(const wchar_t* path) { return path ? to_utf8(path, -1) : std::string(); }

// The name at nameAt of a record: u16 byte count (NUL included) and u16
// offset just before it. False when they do not describe a NUL-terminated
// name inside the record.
bool record_name(const uint8_t* record, size_t length, size_t nameAt, std::wstring& out) {
    // Too short to hold the count and offset fields that sit just before nameAt.
    if (length < nameAt) return false;
    size_t bytes = get_u16(record + nameAt - 4);
    size_t at = get_u16(record + nameAt - 2);
    // The name must start no earlier than nameAt so it cannot overlap the fixed fields, hold at
    // least the NUL, be whole UTF-16 units and end inside the record. E.g. a "VOLB" of length 18
    // with count 8 and offset 10 passes, as 10 + 8 = 18.
    if (at < nameAt || bytes < 2 || bytes % 2 != 0 || at + bytes > length) return false;
    // The last unit must be the NUL, which is not part of the returned name, so 8 bytes give 3
    // units.
    if (record[at + bytes - 2] != 0 || record[at + bytes - 1] != 0) return false;
    out = from_utf16le(record + at, bytes / 2 - 1);
    return true;
}

// Reads up to size bytes, fewer only at the end of the file.
BOOL read_fully(HANDLE handle, uint8_t* buffer, DWORD size, DWORD* done) {
    *done = 0;
    // ReadFile may return fewer bytes than asked; the loop reads on until size is reached or a
    // read of zero bytes marks the end of the file.
    while (*done < size) {
        DWORD read = 0;
        if (!ReadFile(handle, buffer + *done, size - *done, &read, nullptr)) return FALSE;
        if (read == 0) break;
        *done += read;
    }
    // TRUE even when short: the caller tells the end of the file from done being below size.
    return TRUE;
}

// Logs the code given rather than the thread's, then puts that code back as the last error so
// callers of next() can read it after the 0.
void log_read_failure(DWORD error) {
    log_message(LM_ERROR, "Failed to read job activity source offset, hr=%d, %s.\n",
                HRESULT_FROM_WIN32(error), win32_error_text(error).text());
    SetLastError(error);
}

}  // namespace

// The project's handle stream buffer, which can also drop what it holds.
class JobHistorySourceWriter::Buffer : public basic_write_handle_streambuf<char> {
public:
    // owns is passed on to the base stream buffer; handle_ keeps a copy so the writer can test it
    // against INVALID_HANDLE_VALUE to tell whether a file is open.
    Buffer(HANDLE handle, bool owns)
        : basic_write_handle_streambuf<char>(handle, owns), handle_(handle) {}
    // Resets the put area to its start, so the buffered bytes are forgotten and a later sync or
    // destruction has none of them to write.
    void discard() { setp(pbase(), epptr()); }
    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_;
};

// Starts with a buffer on no file, so records put before open() are accepted and dropped.
JobHistorySourceWriter::JobHistorySourceWriter()
    : buffer_(new Buffer(INVALID_HANDLE_VALUE, false)), error_(0) {}

JobHistorySourceWriter::~JobHistorySourceWriter() {
    // Records of a writer that never opened a file go nowhere; the buffer's
    // own destructor flushes the others.
    if (buffer_->handle() == INVALID_HANDLE_VALUE) buffer_->discard();
}

bool JobHistorySourceWriter::open(const wchar_t* path, bool append) {
    ACE_TRACE("JobHistorySourceWriter::open");
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (path) {
        // Sharing only reading lets a reader open the list while it is written; append needs the
        // file to exist already.
        handle =
            CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        append ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    // Both null and INVALID_HANDLE_VALUE count as failure; with a null path the error is the
    // ERROR_INVALID_PARAMETER set above.
    if (!handle || handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        log_message(LM_ERROR, "Failed to open job activity source '%s', errorcode=%d, %s.\n",
                    utf8_of(path).c_str(), static_cast<int>(error), win32_error_text(error).text());
        SetLastError(error);
        return false;
    }
    if (append) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        // Moves to the end so new records follow the old ones; on failure the handle is closed
        // here, since no Buffer holds it yet.
        if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) {
            DWORD error = GetLastError();
            CloseHandle(handle);
            log_message(
                LM_ERROR, "Failed to seek job activity source '%s' to the end, hr=%d, %s.\n",
                utf8_of(path).c_str(), HRESULT_FROM_WIN32(error), win32_error_text(error).text());
            SetLastError(error);
            return false;
        }
    }
    // Drops what the old buffer still holds before reset destroys it, so no pending record of a
    // previous file is written into it.
    buffer_->discard();
    buffer_.reset(new Buffer(handle, true));
    path_ = path;
    // A fresh file clears an earlier write error; nothing else does.
    error_ = 0;
    return true;
}

bool JobHistorySourceWriter::put(const std::string& record) {
    // Once a write failed every record is refused with the same code, so a list with a gap in it
    // is never written.
    if (error_) {
        SetLastError(error_);
        return false;
    }
    if (buffer_->handle() == INVALID_HANDLE_VALUE) return true;  // no file yet: dropped
    auto size = static_cast<std::streamsize>(record.size());
    // sputn may write through to the file when its buffer fills; a short count means the handle
    // refused bytes.
    if (buffer_->sputn(record.data(), size) == size) return true;
    DWORD error = GetLastError();
    // ERROR_GEN_FAILURE is used when the stream left no system error, so error_ is never 0 after a
    // failure.
    error_ = error ? error : ERROR_GEN_FAILURE;
    log_message(LM_ERROR, "Failed to write job activity source '%s', errorcode=%d, %s.\n",
                to_utf8(path_).c_str(), static_cast<int>(error_), win32_error_text(error_).text());
    SetLastError(error_);
    return false;
}

bool JobHistorySourceWriter::push() {
    if (error_) {
        SetLastError(error_);
        return false;
    }
    if (buffer_->handle() == INVALID_HANDLE_VALUE) return true;
    // pubsync returns 0 when every buffered byte was written.
    if (buffer_->pubsync() == 0) return true;
    // An empty where makes the message read as a plain flush failure.
    return failed("");
}

bool JobHistorySourceWriter::close() {
    // On a failed push the file stays open and close returns false.
    if (!push()) return false;
    buffer_.reset(new Buffer(INVALID_HANDLE_VALUE, false));  // closes the file
    return true;
}

bool JobHistorySourceWriter::flush() {
    if (!push()) return false;
    if (buffer_->handle() == INVALID_HANDLE_VALUE) return true;
    // FlushFileBuffers makes the system write its cache of the file to disk; push alone only
    // reaches the system.
    if (FlushFileBuffers(buffer_->handle())) return true;
    return failed(" to its disk");
}

bool JobHistorySourceWriter::failed(const char* where) {
    DWORD error = GetLastError();
    error_ = error ? error : ERROR_GEN_FAILURE;
    log_message(LM_ERROR, "Failed to flush job activity source '%s'%s, errorcode=%d, %s.\n",
                to_utf8(path_).c_str(), where, static_cast<int>(error_),
                win32_error_text(error_).text());
    SetLastError(error_);
    return false;
}

bool JobHistorySourceWriter::startSet() {
    // Length 8: the head and a u16 that is always 1 at 6.
    std::string record = record_head("SSET", 8);
    put_u16(record, 6, 1);
    return put(record);
}

bool JobHistorySourceWriter::endSet() { return put(record_head("ESET", kHead)); }

bool JobHistorySourceWriter::addVolume(const wchar_t* path) {
    std::wstring name = path ? path : L"";
    size_t units = utf16_length(name);
    // Beyond kSourceVolumePathMax units the record would pass 4096 bytes; nothing is put, so
    // error_ stays 0 and the writer stays usable.
    if (units > kSourceVolumePathMax) {
        log_message(LM_ERROR, "Job activity source volume of %d units is too long: '%s'.\n",
                    static_cast<int>(units), to_utf8(name).c_str());
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // The name's bytes with its NUL; e.g. "D:\" is 3 units, 8 bytes, a record of 18.
    size_t bytes = (units + 1) * 2;
    std::string record = record_head("VOLB", kVolumeNameAt + bytes);
    put_u16(record, 6, static_cast<uint32_t>(bytes));
    put_u16(record, 8, kVolumeNameAt);
    std::string text = to_utf16le(name);
    std::memcpy(&record[kVolumeNameAt], text.data(), text.size());
    return put(record);
}

bool JobHistorySourceWriter::addFile(const wchar_t* path, const WIN32_FILE_ATTRIBUTE_DATA& data,
                                     uint32_t ordinal, uint32_t flag) {
    // A null path is written as an empty name, a record of 56 bytes.
    std::wstring_view name = path ? std::wstring_view(path) : std::wstring_view();
    size_t units = utf16_length(name);
    if (units > kSourceItemPathMax) {
        log_message(LM_ERROR, "Job activity source item of %d units is too long: '%s'.\n",
                    static_cast<int>(units), utf8_of(path).c_str());
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    size_t bytes = (units + 1) * 2;
    bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // One buffer for every record of the writer.
    std::string& record = record_;
    // assign cuts the reused string back to the fixed fields, all zero, so nothing of the previous
    // item's longer name stays; the name is appended after them.
    record.assign(kItemNameAt, '\0');
    std::memcpy(&record[0], folder ? "DIRB" : "FILE", 4);
    // The length counts the name appended below: e.g. 5 units give 54 + 12 = 66.
    put_u16(record, 4, static_cast<uint32_t>(kItemNameAt + bytes));
    put_u32(record, 6, data.dwFileAttributes);
    put_filetime(record, 10, data.ftCreationTime);
    put_filetime(record, 18, data.ftLastAccessTime);
    put_filetime(record, 26, data.ftLastWriteTime);
    // Size high before size low, as item() reads them back at the same offsets.
    put_u32(record, 34, data.nFileSizeHigh);
    put_u32(record, 38, data.nFileSizeLow);
    put_u32(record, 42, ordinal);
    put_u32(record, 46, flag);
    put_u16(record, 50, static_cast<uint32_t>(bytes));
    put_u16(record, 52, kItemNameAt);
    append_utf16le(name, record);
    // The terminating NUL, the two bytes that bytes counts beyond the units.
    record.append(2, '\0');
    return put(record);
}

// A reader starts closed; next() and offset() fail until open() allocates buffer_.
JobActivitySourceReader::JobActivitySourceReader()
    : handle_(INVALID_HANDLE_VALUE), transactions_(nullptr), length_(0) {}

JobActivitySourceReader::~JobActivitySourceReader() { close(); }

// ahead_ is kept for a later open; freeing buffer_ makes next(), offset() and seek() fail until
// the next open.
void JobActivitySourceReader::close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    length_ = 0;
    buffer_.reset();
    aheadPosition_ = 0;
    aheadStart_ = aheadEnd_ = 0;
}

bool JobActivitySourceReader::open(const wchar_t* path, int64_t offset) {
    ACE_TRACE("JobActivitySourceReader::open");
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    length_ = 0;
    buffer_.reset();
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (transactions_) {
        handle = transactions_->createFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL);
    } else {
        handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (!handle || handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        log_message(LM_ERROR, "Failed to open job activity source '%s', hr=%d, %s.\n",
                    utf8_of(path).c_str(), HRESULT_FROM_WIN32(error),
                    win32_error_text(error).text());
        SetLastError(error);
        return false;
    }
    // An offset of 0 or below means the start; only a positive one moves the handle.
    if (offset > 0) {
        LARGE_INTEGER distance;
        distance.QuadPart = offset;
        if (!SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN)) {
            DWORD error = GetLastError();
            CloseHandle(handle);
            log_message(LM_ERROR, "Failed to seek job activity source '%s', hr=%d, %s.\n",
                        utf8_of(path).c_str(), HRESULT_FROM_WIN32(error),
                        win32_error_text(error).text());
            SetLastError(error);
            return false;
        }
    }
    handle_ = handle;
    // Zero filled so that record() holds no old memory before the first next(); one record of the
    // most fits.
    buffer_.reset(new uint8_t[kSourceRecordMax]());
    // The read-ahead block survives close and reopen and is allocated once.
    if (!ahead_) ahead_.reset(new uint8_t[kReadAhead]);
    // The reader's position starts where the handle now points, with nothing held ahead.
    aheadPosition_ = offset > 0 ? offset : 0;
    aheadStart_ = aheadEnd_ = 0;
    return true;
}

bool JobActivitySourceReader::fill(size_t size, size_t& held) {
    // held is the bytes not yet consumed, between aheadStart_ and aheadEnd_.
    held = aheadEnd_ - aheadStart_;
    if (held >= size) return true;
    // What is left moves to the front; the file is read on behind it.
    std::memmove(ahead_.get(), ahead_.get() + aheadStart_, held);
    // The bytes before aheadStart_ are dropped, so their count moves into aheadPosition_. E.g.
    // position 0, start 65530 and end 65536 become position 65530 with 6 bytes at the front, and
    // up to 65530 more are read after them.
    aheadPosition_ += static_cast<int64_t>(aheadStart_);
    aheadStart_ = 0;
    aheadEnd_ = held;
    DWORD read = 0;
    // Fills the rest of the block; kReadAhead being above kSourceRecordMax lets any record fit
    // after the move.
    if (!read_fully(handle_, ahead_.get() + aheadEnd_, static_cast<DWORD>(kReadAhead - aheadEnd_),
                    &read))
        return false;
    aheadEnd_ += read;
    held = aheadEnd_;
    return true;
}

uint32_t JobActivitySourceReader::next() {
    ACE_TRACE("JobActivitySourceReader::next");
    length_ = 0;
    // No buffer_ means no open file.
    if (!buffer_) {
        log_read_failure(ERROR_INVALID_HANDLE);
        return 0;
    }
    size_t held = 0;
    if (!fill(kHead, held)) {
        DWORD error = GetLastError();
        // A read that reports the end of the file is a plain end, not logged.
        if (error == ERROR_HANDLE_EOF) return 0;
        log_read_failure(error);
        return 0;
    }
    // Nothing left at a record boundary: the proper end, reported as ERROR_HANDLE_EOF without a
    // message.
    if (held == 0) {
        SetLastError(ERROR_HANDLE_EOF);
        return 0;
    }
    if (held < kHead) {
        // A head cut short is a torn file, not its end.
        log_read_failure(ERROR_INVALID_DATA);
        return 0;
    }
    // The length at 4 counts the head too, so a valid one lies from 6 to 4096.
    size_t length = get_u16(ahead_.get() + aheadStart_ + 4);
    if (length < kHead || length > kSourceRecordMax) {
        log_read_failure(ERROR_INVALID_DATA);
        return 0;
    }
    if (!fill(length, held)) {
        log_read_failure(GetLastError());
        return 0;
    }
    // The file ended inside the record's body.
    if (held < length) {
        log_read_failure(ERROR_INVALID_DATA);
        return 0;
    }
    // The record is copied out so record(), item() and volume() stay valid while later fills move
    // the block.
    std::memcpy(buffer_.get(), ahead_.get() + aheadStart_, length);
    aheadStart_ += length;
    length_ = length;
    // The tag is the first four bytes as a little-endian u32, comparable with the kSourceTag
    // constants.
    return get_u32(buffer_.get());
}

int64_t JobActivitySourceReader::offset() {
    if (!buffer_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // The file position of the next record's first byte, which the handle is ahead of by what was
    // read ahead.
    return aheadPosition_ + static_cast<int64_t>(aheadStart_);
}

bool JobActivitySourceReader::seek(int64_t offset) {
    length_ = 0;
    // Inside the block, up to its end, only aheadStart_ moves; e.g. position 4096 and end 65536
    // take offsets 4096 to 69632 without a system call.
    if (buffer_ && offset >= aheadPosition_ &&
        offset <= aheadPosition_ + static_cast<int64_t>(aheadEnd_)) {
        aheadStart_ = static_cast<size_t>(offset - aheadPosition_);
        return true;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    // Otherwise the handle moves and the block is emptied, so the next fill reads from offset.
    if (!buffer_ || offset < 0 || !SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN)) {
        DWORD error = !buffer_     ? ERROR_INVALID_HANDLE
                      : offset < 0 ? ERROR_NEGATIVE_SEEK
                                   : GetLastError();
        log_message(LM_ERROR, "Failed to seek job activity source, hr=%d, %s.\n",
                    HRESULT_FROM_WIN32(error), win32_error_text(error).text());
        SetLastError(error);
        return false;
    }
    aheadPosition_ = offset;
    aheadStart_ = aheadEnd_ = 0;
    return true;
}

bool JobActivitySourceReader::item(JobActivitySourceItem& out) const {
    // length_ is 0 before a successful next(), so this also turns down a reader with no record.
    if (length_ < kItemNameAt) return false;
    const uint8_t* record = buffer_.get();
    uint32_t tag = get_u32(record);
    if (tag != kSourceTagFile && tag != kSourceTagDirectory) return false;
    // A malformed name returns false before any field of out is written.
    if (!record_name(record, length_, kItemNameAt, out.path)) return false;
    out.data.dwFileAttributes = get_u32(record + 6);
    out.data.ftCreationTime = get_filetime(record + 10);
    out.data.ftLastAccessTime = get_filetime(record + 18);
    out.data.ftLastWriteTime = get_filetime(record + 26);
    out.data.nFileSizeHigh = get_u32(record + 34);
    out.data.nFileSizeLow = get_u32(record + 38);
    out.ordinal = get_u32(record + 42);
    out.flag = get_u32(record + 46);
    return true;
}

bool JobActivitySourceReader::volume(std::wstring& out) const {
    // Also turns down records of other tags, however long.
    if (length_ < kVolumeNameAt || get_u32(buffer_.get()) != kSourceTagVolume) return false;
    return record_name(buffer_.get(), length_, kVolumeNameAt, out);
}

JobActivitySourceGenerator::JobActivitySourceGenerator()
    : volume_(nullptr), directoryOrdinal_(0), fileOrdinal_(0) {}

JobActivitySourceGenerator::~JobActivitySourceGenerator() = default;

bool JobActivitySourceGenerator::operator()(const JobVolumeMap& volumes, FilterPolicy* filter) {
    ACE_TRACE("JobActivitySourceGenerator::operator ()");
    for (const auto& entry : volumes) {
        JobVolume* volume = entry.second;
        if (!volume) continue;
        volume_ = volume;
        // writer_ drops the record when no file is open on it and still returns true.
        if (!writer_.addVolume(volume->path.c_str())) return false;
        // Only sources that no other covers are walked, each rewritten to its place under the
        // shadow path, so the walk reads the snapshot.
        std::vector<std::wstring> sources = coveringSources(volume->sources);
        for (std::wstring& source : sources)
            source = snapshotPath(source, volume->path, volume->shadowPath);
        // walkSource calls back processFile and processError on this object for each entry.
        walkSource(sources, filter, this);
    }
    return true;
}

void JobActivitySourceGenerator::processFile(const wchar_t* path,
                                             const WIN32_FILE_ATTRIBUTE_DATA& data) {
    std::wstring item = path;
    // Maps a snapshot path back to the volume's own path. The prefix must be the whole shadow
    // path, followed by a backslash or the end, or the shadow path must end in one. E.g. shadow
    // "X:\snap", volume "C:\" and entry "X:\snap\dir\a.txt" give rest "dir\a.txt" and item
    // "C:\dir\a.txt"; "X:\snapshot" does not match.
    if (volume_ && !volume_->shadowPath.empty() && !volume_->path.empty() &&
        item.compare(0, volume_->shadowPath.size(), volume_->shadowPath) == 0) {
        std::wstring rest = item.substr(volume_->shadowPath.size());
        if (rest.empty() || rest.front() == L'\\' || volume_->shadowPath.back() == L'\\') {
            if (!rest.empty() && rest.front() == L'\\') rest.erase(0, 1);
            std::wstring real = volume_->path;
            if (!rest.empty() && real.back() != L'\\') real += L'\\';
            item = real + rest;
        }
    }
    // The entry equal to the shadow path becomes "C:\" above, and "C:" here.
    if (!item.empty() && item.back() == L'\\') item.pop_back();
    size_t units = utf16_length(item);
    // Checked on the mapped path, which is what a record holds; too long an entry becomes a walk
    // error and gets no count or ordinal.
    if (units > kSourceItemPathMax) {
        log_message(LM_ERROR, "Job activity source item of %d units is too long: '%s'.\n",
                    static_cast<int>(units), to_utf8(item).c_str());
        processError(item.c_str(), ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    // The base class counts the entry under its snapshot path.
    SourceCalculator::processFile(path, data);
    bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Folders and files are numbered apart, each from 1 in walk order.
    uint32_t ordinal = folder ? ++directoryOrdinal_ : ++fileOrdinal_;
    if (sink_) {
        // The sink gets an object it may move the path out of; items_ is left alone.
        JobActivitySourceItem taken{std::move(item), data, ordinal, 0};
        sink_(taken);
        return;
    }
    items_.push_back({item, data, ordinal, 0});
}

void JobActivitySourceGenerator::processError(const wchar_t* path, DWORD code) {
    // Only the first error of a path is kept; insert's second is false for a repeat.
    if (errorPaths_.insert(path).second) walkErrors_.emplace_back(path, code);
}

void JobActivitySourceGenerator::listSources(const std::vector<std::string>& paths) {
    // Starts over with the items, both counters and the base's totals; walkErrors_ and errorPaths_
    // are kept.
    items_.clear();
    directoryOrdinal_ = 0;
    fileOrdinal_ = 0;
    // The counts start over with the list; SourceCalculator's own count of
    // each item gives the two counters and the files' total size.
    static_cast<SourceCalculator&>(*this) = SourceCalculator();
    for (const std::string& path : paths) {
        std::wstring wide = from_utf8(path);
        WIN32_FILE_ATTRIBUTE_DATA data;
        std::memset(&data, 0, sizeof data);
        if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
            // Gone since the walk: nothing to back up. Anything else (a path
            // too long for the host, a folder on the way that cannot be
            // searched) is an item lost, which the run reports.
            DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
                processError(wide.c_str(), code);
            continue;
        }
        // Here the path is kept as given, with no snapshot mapping or length check; save() passes
        // over too long ones.
        SourceCalculator::processFile(wide.c_str(), data);
        bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        uint32_t ordinal = folder ? ++directoryOrdinal_ : ++fileOrdinal_;
        items_.push_back({wide, data, ordinal, 0});
    }
}

bool JobActivitySourceGenerator::save(const wchar_t* path) {
    return save_source_list(path, [this](JobHistorySourceWriter& writer) {
        for (const JobActivitySourceItem& item : items_) {
            if (writer.addFile(item.path.c_str(), item.data, item.ordinal, 0)) continue;
            // Only the length check's failure is passed over, since it leaves error_ at 0 and
            // later records still go in; any other failure ends the set and save returns false.
            if (GetLastError() == ERROR_FILENAME_EXCED_RANGE &&
                utf16_length(item.path) > kSourceItemPathMax) {
                // Logged by addFile; the rest of the list is still wanted.
                processError(item.path.c_str(), ERROR_FILENAME_EXCED_RANGE);
                continue;
            }
            return false;
        }
        return true;
    });
}

bool save_source_list(const std::wstring& path,
                      const std::function<bool(JobHistorySourceWriter&)>& fill) {
    std::wstring beside = path + L".new";
    bool written;
    {
        JobHistorySourceWriter writer;
        // Each step runs only after the previous ones succeeded; flush puts the data on disk
        // before the rename, so the renamed file is never short.
        written = writer.open(beside.c_str(), false) && writer.startSet() && fill(writer) &&
                  writer.endSet() && writer.flush();
        // close pushes again and releases the file before the move, which renames it.
        if (written) written = writer.close();
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only once the rename is on disk.
    if (written && MoveFileExW(beside.c_str(), path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // Read before logging or deleting, which may change it.
    DWORD code = GetLastError();
    // Only the rename's failure is logged here; the writer logs its own.
    if (written)
        log_message(LM_ERROR,
                    "Failed to put job activity source '%s' in place, errorcode=%d, %s.\n",
                    to_utf8(path).c_str(), static_cast<int>(code), win32_error_text(code).text());
    // The file beside is removed whatever failed.
    DeleteFileW(beside.c_str());
    // A zero code becomes ERROR_GEN_FAILURE so the caller always sees a failure code.
    SetLastError(code ? code : ERROR_GEN_FAILURE);
    return false;
}

bool source_list_complete(const std::wstring& path) {
    JobActivitySourceReader reader;
    if (!reader.open(path.c_str(), 0)) return false;
    uint32_t last = 0;
    // Reads up to the first 0, keeping the last tag.
    for (uint32_t tag = reader.next(); tag != 0; tag = reader.next()) last = tag;
    DWORD code = GetLastError();
    if (code != ERROR_HANDLE_EOF) return false;  // torn or damaged: logged by the reader
    // Only a list ending with "ESET" is whole; one that stops after any other whole record was cut
    // between records.
    if (last == kSourceTagEndSet) return true;
    log_message(LM_ERROR, "Job activity source '%s' ends without its end of set.\n",
                to_utf8(path).c_str());
    SetLastError(ERROR_INVALID_DATA);
    return false;
}
