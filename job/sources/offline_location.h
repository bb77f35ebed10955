// Whether a job's offline location can take its runs. One that cannot is refused when a
// definition is made (the web interface), and a backup defined with one before fails its run
// with the reason before anything is walked or stored, instead of backing up its earlier runs
// or failing on the way. Reads the file system as it is now; any thread.
#pragma once

#include <string>

#include "platform/win32.h"

class JobDefinition;

// Why a location cannot be used: the run's error code and what a person reads (UTF-8, paths
// with "/" between their parts). Code 0 when it can.
struct OfflineLocationFault {
    DWORD code = 0;
    std::string reason;
};

// For a backup definition with an offline location: 161 (the path is not valid) for a location
// that is no full path on a drive ("D:\Backups"), or that is one of the job's sources or lies
// inside one, as written or as the file system resolves it (every run would back up the runs
// before it); 80 (the file exists) for one that is a file. For a restore definition, whose
// offline location names a run's catalogue file: 161 for one that is no full path on a drive.
// Code 0 for a definition without an offline location.
OfflineLocationFault offlineLocationFault(const JobDefinition& definition);
