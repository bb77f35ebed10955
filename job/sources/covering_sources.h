// The sources of a backup job that its walk takes, so that no item is walked, counted or stored
// twice when the job's list names a place twice or names a place inside another of its folders.
// A job's stored list is never rewritten: every place that walks or counts a job's sources takes
// them through coveringSources. Paths are wide Windows paths; any thread.
#pragma once

#include <string>
#include <vector>

// The sources without those that another one covers, the others in their order and as written.
// A source is covered by an earlier one of the same path, and by a folder of the list that holds
// it when the walk of that folder reaches it: every folder from that one down to the one that
// holds the source exists now, is a folder and is no link (a walk never follows a link, so what
// lies beyond one is walked as its own source). Paths compare as the system compares them
// (comparablePath: either separator, a separator at the end, the drive letter's case). A covered
// folder is walked through its holder under the same filter, so nothing it holds changes.
// Reads the attributes of the folders between a holder and what it holds.
std::vector<std::wstring> coveringSources(const std::vector<std::wstring>& sources);
