// The limit and digital alarms of data items: each evaluates the values its definition's alarm
// subscription delivers for its item and drives its condition (opcae/condition.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/quality.h"
#include "common/types.h"
#include "config/nodes.h"
#include "config/parameters.h"
#include "opcae/condition.h"
#include "opcda/opcda.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// The data item an alarm watches, as the alarm sees it.
struct IAlarmSource {
    virtual std::u16string item_id() const = 0;
    virtual std::u16string item_text() const = 0;
    // The item's loop description ("LOOP DESC"). Data items have none: E_NOTIMPL.
    CALVEX_NODISCARD virtual HRESULT loop_description(std::u16string* out) const = 0;

  protected:
    ~IAlarmSource() = default;
};

// A configured data item as an alarm source. Data items keep no loop description.
class DataItemAlarmSource final : public IAlarmSource {
  public:
    explicit DataItemAlarmSource(ComPtr<DataItemNode> item) : item_(std::move(item)) {}
    std::u16string item_id() const override { return item_->item_id(); }
    std::u16string item_text() const override { return item_->item_text(); }
    CALVEX_NODISCARD HRESULT loop_description(std::u16string*) const override { return E_NOTIMPL; }

  private:
    const ComPtr<DataItemNode> item_;
};

// Levels of a limit alarm; a digital alarm's states are 1 active and 0 normal.
inline constexpr int kLevelLoLo = 0;
inline constexpr int kLevelLo = 1;
inline constexpr int kLevelNormal = 2;
inline constexpr int kLevelHi = 3;
inline constexpr int kLevelHiHi = 4;
inline constexpr int kDigitalNormal = 0;
inline constexpr int kDigitalActive = 1;

// The level of value v: an enabled LO_LO or LO limit at or above v, else an enabled HI_HI or HI
// limit at or below it, else normal. The deadband takes no part.
int limit_level(const LimitAlarmDefinition& definition, double v);
// The sub-condition (LimitAlarmDefinition::kLoLo to kHiHi) of a level other than normal.
std::size_t limit_subcondition(int level);
// Active when the value equals the definition's alarm state.
int digital_state(bool value, bool alarm_state);

inline constexpr char16_t kDefaultDefinitionText[] = u"Default Definition Text";
inline constexpr char16_t kDigitalSubcondition[] = u"Default";
// The severity of an inactive condition: the definitions carry none, so the lowest there is.
inline constexpr DWORD kInactiveSeverity = 1;

class Alarm : public ComObject<IUnknown> {
  public:
    // `message_format` is the subscription's `DefaultAlarmMessageFormat`.
    Alarm(std::shared_ptr<const IAlarmSource> source, ComPtr<AlarmCondition> condition,
          std::u16string message_format);

    // Links the condition to its category and gives it its default and sub-condition texts.
    CALVEX_NODISCARD virtual HRESULT setup() = 0;

    // One value of the item from the group's OnDataChange. A failed `error` is ignored (S_OK).
    // Otherwise the quality is noted, a good value that converts is evaluated, and the
    // condition commits: S_OK with one event, S_FALSE when nothing changed, or the commit's
    // failure. The result of applying a level is not passed on.
    CALVEX_NODISCARD HRESULT update(const VARIANT& value, WORD quality, FILETIME time,
                                    HRESULT error);

    // The message format applied to the item text and `text`. Throws std::bad_alloc.
    std::u16string message_text(std::u16string_view text) const;

    const IAlarmSource& source() const { return *source_; }

    // The item's server handle in its subscription's group; 0 while it is in none.
    void set_item_handle(OPCHANDLE handle) { item_handle_.store(handle); }
    void left_group() { item_handle_.store(0); }
    OPCHANDLE item_handle() const { return item_handle_.load(); }
    AlarmCondition& condition() const { return *condition_; }

    // For tests and diagnostics: the last level or state, if any was evaluated.
    std::optional<int> last_level() const;

  protected:
    // The level or state of a converted value; false when the value does not convert.
    virtual bool evaluate(const VARIANT& value, int* level, Variant* current) const = 0;
    // Applies a level or state that differs from the last (or is the first).
    CALVEX_NODISCARD virtual HRESULT apply(AlarmCondition::Change& change, int level,
                                           const Variant& current, FILETIME time) = 0;
    // "LOOP DESC" from the source: the last attribute; its failure goes no further than apply.
    CALVEX_NODISCARD HRESULT set_loop_description(AlarmCondition::Change& change) const;

  private:
    const std::shared_ptr<const IAlarmSource> source_;
    const ComPtr<AlarmCondition> condition_;
    const std::u16string message_format_;

    // Serialises updates; taken before the condition's locks.
    mutable std::mutex lock_;
    std::optional<int> last_level_;
    std::optional<WORD> last_quality_;
    std::atomic<OPCHANDLE> item_handle_{0};
};

class LimitAlarm final : public Alarm {
  public:
    LimitAlarm(ComPtr<LimitAlarmDefinition> definition, std::shared_ptr<const IAlarmSource> source,
               ComPtr<AlarmCondition> condition, std::u16string message_format);
    CALVEX_NODISCARD HRESULT setup() override;

  protected:
    bool evaluate(const VARIANT& value, int* level, Variant* current) const override;
    CALVEX_NODISCARD HRESULT apply(AlarmCondition::Change& change, int level,
                                   const Variant& current, FILETIME time) override;

  private:
    const ComPtr<LimitAlarmDefinition> definition_;
};

class DigitalAlarm final : public Alarm {
  public:
    DigitalAlarm(ComPtr<DigitalAlarmDefinition> definition,
                 std::shared_ptr<const IAlarmSource> source, ComPtr<AlarmCondition> condition,
                 std::u16string message_format);
    CALVEX_NODISCARD HRESULT setup() override;

  protected:
    bool evaluate(const VARIANT& value, int* level, Variant* current) const override;
    CALVEX_NODISCARD HRESULT apply(AlarmCondition::Change& change, int level,
                                   const Variant& current, FILETIME time) override;

  private:
    const ComPtr<DigitalAlarmDefinition> definition_;
};
