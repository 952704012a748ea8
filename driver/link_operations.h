// LinkReadOperation and LinkWriteOperation: the tag engine's read and write operations for the
// PLCs. Tags register the registers they need (add_registers); prepare turns them into a block
// plan; the transfer runs the plan on the lines, before the tags take their values out of the
// results (reads) or after they have put their values into the write frames (writes).
//
// Threads: an operation is used by one caller at a time (the engine's operation lock); the plan
// runs its ports on the general scheduler while the caller waits.
#pragma once

#include <span>

#include "driver/blocks.h"
#include "engine/operations.h"

class LinkScanner;

// What a tag calls while an operation is assembled: one add operation for every area, the area
// code naming which.
class LinkRegistration {
  public:
    // Registers first .. first + count - 1 of `area` for `device` (in the plan from the next
    // prepare). A register already registered stays as it is. S_FALSE when the area is not
    // admitted for the device's PlcType; E_INVALIDARG for an area above 21.
    CALVEX_NODISCARD virtual HRESULT add_registers(const ComPtr<DeviceNode>& device, DWORD area,
                                                   WORD first, WORD count) = 0;

  protected:
    ~LinkRegistration() = default;
};

class LinkReadOperation final : public COPCReadOperation, public LinkRegistration {
  public:
    LinkReadOperation(IEngineEventSink* owner, ComPtr<LinkScanner> scanner);

    CALVEX_NODISCARD HRESULT add_registers(const ComPtr<DeviceNode>& device, DWORD area, WORD first,
                                           WORD count) override;

    // The registers (bits) of the last transfer: *timestamp the latest request time and
    // *quality the lowest quality of the blocks they lie in; registers of a failed block are
    // 0. Words come with the device's ReverseBits applied (bit 0 becomes bit 15); bits never.
    // E_FAIL when a register lies in no block of the plan.
    CALVEX_NODISCARD HRESULT get_words(const DeviceNode& device, DWORD area, WORD first,
                                       std::span<WORD> words, FILETIME* timestamp,
                                       Quality* quality) const;
    CALVEX_NODISCARD HRESULT get_bits(const DeviceNode& device, DWORD area, WORD first,
                                      std::span<bool> bits, FILETIME* timestamp,
                                      Quality* quality) const;

    const BlockPlan& plan() const { return plan_; }

  protected:
    CALVEX_NODISCARD HRESULT prepare() override;
    CALVEX_NODISCARD HRESULT transfer() override;

  private:
    ComPtr<LinkScanner> scanner_;
    AddressSets sets_;
    BlockPlan plan_;
    BlockResults results_;
};

class LinkWriteOperation final : public COPCWriteOperation, public LinkRegistration {
  public:
    LinkWriteOperation(IEngineEventSink* owner, DWORD tracking_mode, bool auto_update,
                       ComPtr<LinkScanner> scanner);

    CALVEX_NODISCARD HRESULT add_registers(const ComPtr<DeviceNode>& device, DWORD area, WORD first,
                                           WORD count) override;

    // Places values into the write frames (see BlockPlan::put_words). E_FAIL when a register
    // lies in no block.
    CALVEX_NODISCARD HRESULT put_words(const DeviceNode& device, DWORD area, WORD first,
                                       std::span<const WORD> words);
    CALVEX_NODISCARD HRESULT put_bits(const DeviceNode& device, DWORD area, WORD first,
                                      std::span<const bool> bits);

    const BlockPlan& plan() const { return plan_; }

  protected:
    CALVEX_NODISCARD HRESULT prepare() override;
    // Sends only the registers that received a value (BlockPlan::keep_put).
    CALVEX_NODISCARD HRESULT transfer() override;
    // E_FAIL when a register of the tag's item lies in a block that failed on the line (or
    // that was never sent): the value did not reach the PLC.
    CALVEX_NODISCARD HRESULT device_outcome(COPCTag* tag, DWORD property_id) override;

  private:
    ComPtr<LinkScanner> scanner_;
    AddressSets sets_;
    BlockPlan plan_;
    BlockResults results_;
};
