// What the Data Access server objects need of the process's server core, which lives in a layer
// above them: the scanner, the counters, the address space, the Data Access scheduler, the
// state and the group settings. The server layer implements it.
#pragma once

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"

class AddressSpace;
class COPCScanner;
class CounterStore;
class TaskScheduler;

struct DataAccessSettings {
    DWORD MinUpdateRate = 2;
    DWORD DefaultUpdateRate = 50;
    DWORD AlwaysForceUpdate = 0;
    DWORD AlwaysUpdateTimestamp = 1;
    DWORD NamesCaseSensitive = 0;
};

struct IDataAccessHost {
    // Null while the core does not run.
    virtual COPCScanner* scanner() const = 0;
    virtual CounterStore* counters() const = 0;
    virtual const AddressSpace* address_space() const = 0;
    virtual TaskScheduler* data_access_scheduler() const = 0;
    virtual DWORD server_state() const = 0;
    virtual FILETIME start_time() const = 0;
    virtual DataAccessSettings settings() const = 0;
    // Minutes to add to local time for UTC, as a group's time bias counts them.
    CALVEX_NODISCARD virtual HRESULT default_time_bias(LONG* bias) const = 0;
    virtual void note_out_of_memory() const = 0;
    virtual bool out_of_memory_noted() const = 0;

  protected:
    ~IDataAccessHost() = default;
};
