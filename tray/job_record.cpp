/*
 * Opens a job's activity record once and keeps copies of its base part: stageCache copies the live
 * record into next_, then commitCache swaps that copy into cached_, leaving the former cached
 * buffer in next_ for reuse.
 */
#include "tray/job_record.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// Copies are allocated with JobActivity's alignment, and FreeCopy frees them with the same value.
constexpr std::align_val_t kAlign{alignof(JobActivity)};

}  // namespace

JobRecord::~JobRecord() {
    if (opened_) handle_.close();
    delete definition_;
}

void JobRecord::FreeCopy::operator()(JobActivity* copy) const { ::operator delete(copy, kAlign); }

bool JobRecord::open() {
    if (opened_) return true;
    if (!definition_) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!handle_.open(definition_->id(), false)) return false;
    live_ = handle_.get();
    opened_ = true;
    return true;
}

JobActivity* JobRecord::activity() { return open() ? live_ : nullptr; }

bool JobRecord::stageCache() {
    if (!live_) return false;
    if (!next_)
        next_.reset(static_cast<JobActivity*>(::operator new(JobActivity::kBaseSize, kAlign)));
    // The service writes the record meanwhile: a field torn between two of
    // its stores is tolerated (the next copy mends it).
    std::memcpy(static_cast<void*>(next_.get()), static_cast<const void*>(live_),
                JobActivity::kBaseSize);
    staged_ = true;
    return true;
}

bool JobRecord::commitCache() {
    // Staging twice without a commit overwrites next_.
    if (!staged_) return false;
    std::swap(cached_, next_);
    staged_ = false;
    return true;
}
