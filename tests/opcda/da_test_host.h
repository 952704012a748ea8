// The core as the Data Access server objects see it in tests: a scanner over an engine test
// Plant, its schedulers, counters and settings.
#pragma once

#include "../engine/engine_test_support.h"
#include "engine/counter_store.h"
#include "opcda/da_host.h"

namespace engine_test {

class TestHost final : public IDataAccessHost {
  public:
    explicit TestHost(Plant& plant) : harness_(plant), plant_(plant) {}
    COPCScanner* scanner() const override { return harness_.scanner.get(); }
    CounterStore* counters() const override { return &counters_; }
    const AddressSpace* address_space() const override { return &plant_.space; }
    TaskScheduler* data_access_scheduler() const override {
        return harness_.schedulers.data_access.get();
    }
    DWORD server_state() const override { return OPC_STATUS_RUNNING; }
    FILETIME start_time() const override { return FILETIME{42}; }
    DataAccessSettings settings() const override { return settings_; }
    HRESULT default_time_bias(LONG* bias) const override {
        *bias = -60;
        return S_OK;
    }
    void note_out_of_memory() const override { out_of_memory_ = true; }
    bool out_of_memory_noted() const override { return out_of_memory_; }

    DataAccessSettings settings_;
    mutable CounterStore counters_;
    mutable bool out_of_memory_ = false;

  private:
    ScannerHarness harness_;
    Plant& plant_;
};

}  // namespace engine_test
