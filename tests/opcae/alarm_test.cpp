// Limit and digital alarms and the condition they drive: levels, states, quality, attributes,
// acknowledgement, and one event per update.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opcae/alarm.h"
#include "opcae/categories.h"
#include "opcae/opcae.h"

namespace {

// Feeds values straight into limit and digital alarms and checks the events that come out. A
// fixture ties a source, a condition and an alarm together: setup prepares the condition, each
// update is judged against the definition and its changes are committed to the condition, which
// sends at most one event to the recording sink. Tests then look at the sink's events, the
// condition's snapshot and the alarm's last level. Alarm and condition remember level, quality and
// acknowledgement, so the order of updates within a test matters.
class RecordingSink final : public IConditionEventSink {
  public:
    // The event is recorded before the chosen result is returned, so a test can make delivery fail
    // and see how the failure travels back to update().
    HRESULT condition_event(const ConditionEvent& event) override {
        events.push_back(event);
        return result;
    }
    std::vector<ConditionEvent> events;
    HRESULT result = S_OK;
};

// Stands in for the data item behind an alarm. Its text opens every message, so the messages of
// the digital tests begin with "Level" as well.
class TestSource final : public IAlarmSource {
  public:
    std::u16string item_id() const override { return u"Line1.Plc1.Level"; }
    std::u16string item_text() const override { return u"Level"; }
    // Without a description the output is left untouched and the call fails, which the alarm must
    // accept without losing its other attributes.
    HRESULT loop_description(std::u16string* out) const override {
        if (loop)
            *out = *loop;
        return loop ? S_OK : E_NOTIMPL;
    }
    std::optional<std::u16string> loop;  // data items have none
};

// One level's settings. Acknowledgement is required unless a test says otherwise, so most uses
// give just two values.
struct LevelSpec {
    bool enabled;
    double limit;
    bool ack_required = true;
};

// Takes the levels from lowest to highest, the order of the definition's Levels array. Each level
// has its own text and severity, so an event shows which one produced it.
ComPtr<LimitAlarmDefinition> limit_definition(LevelSpec lolo, LevelSpec lo, LevelSpec hi,
                                              LevelSpec hihi) {
    LimitAlarmRecord r;
    r.ID = 3;
    r.Name = u"Tank";
    r.Deadband = 2.5;
    const LevelSpec specs[] = {lolo, lo, hi, hihi};
    const char16_t* texts[] = {u"very low", u"low", u"high", u"very high"};
    for (std::size_t i = 0; i < kLimitLevelCount; ++i) {
        r.Levels[i].Enabled = specs[i].enabled;
        r.Levels[i].Limit = specs[i].limit;
        r.Levels[i].Text = texts[i];
        // Gives 500, 600, 700 and 800 from LO_LO up to HI_HI.
        r.Levels[i].Severity = static_cast<LONG>(100 * (i + 5));
        r.Levels[i].AckRequired = specs[i].ack_required;
    }
    auto d = make_com<LimitAlarmDefinition>();
    EXPECT_EQ(d->fill(r), S_OK);
    return d;
}

// The normal range is what lies strictly between 20 and 80, since the limits themselves belong to
// their levels.
ComPtr<LimitAlarmDefinition> standard_limits() {
    return limit_definition({true, 10}, {true, 20}, {true, 80}, {true, 90});
}

// The alarm is active while the value equals alarm_state. The name "Pump" appears in the message
// of the normal state and "tripped" in that of the active one.
ComPtr<DigitalAlarmDefinition> digital_definition(bool enabled, bool alarm_state,
                                                  bool ack_required = true) {
    DigitalAlarmRecord r;
    r.ID = 4;
    r.Name = u"Pump";
    r.Enabled = enabled;
    r.AlarmState = alarm_state;
    r.ActiveText = u"tripped";
    r.ActiveSeverity = 700;
    r.AckRequired = ack_required;
    auto d = make_com<DigitalAlarmDefinition>();
    EXPECT_EQ(d->fill(r), S_OK);
    return d;
}

constexpr WORD kGood = OPC_QUALITY_GOOD;
constexpr WORD kBad = OPC_QUALITY_COMM_FAILURE;

// A FILETIME counts units of 100 ns, so one second is 10,000,000 of them. The shared base keeps
// even at(0) from being a zero time, and tests can compare times by their small second numbers.
FILETIME at(std::uint64_t seconds) {
    return FILETIME{13'000'000'000ull * 10'000'000ull + seconds * 10'000'000ull};
}

// Returns a pointer into the given list, or null when the id is absent. For an event held by the
// sink it must not be used after another event arrives, because the vector may then move its
// elements.
const Variant* attribute(const std::vector<EventAttribute>& attributes, DWORD id) {
    for (const auto& a : attributes) {
        if (a.id == id)
            return &a.value;
    }
    return nullptr;
}

// Keeps the order of the list, so comparing the result checks the order of the attributes and not
// just which ones are there.
std::vector<DWORD> attribute_ids(const std::vector<EventAttribute>& attributes) {
    std::vector<DWORD> ids;
    for (const auto& a : attributes)
        ids.push_back(a.id);
    return ids;
}

// An empty optional expects VT_EMPTY.
void expect_r8(const std::vector<EventAttribute>& attributes, DWORD id,
               std::optional<double> expected, const char* what) {
    const Variant* v = attribute(attributes, id);
    // A failed ASSERT leaves only this helper and the calling test goes on. It is needed here
    // because the lines below dereference the pointer.
    ASSERT_NE(v, nullptr) << what;
    if (!expected) {
        EXPECT_EQ(v->vt(), VT_EMPTY) << what;
        return;
    }
    ASSERT_EQ(v->vt(), VT_R8) << what;
    EXPECT_EQ(v->get().dblVal, *expected) << what;
}

// A limit alarm that is set up and ready for its first update. The format takes the item's text
// first, then the level's text or, in the normal state, the definition's name.
struct LimitFixture {
    explicit LimitFixture(ComPtr<LimitAlarmDefinition> d = standard_limits(),
                          std::u16string format = u"%s %s") {
        condition = make_com<AlarmCondition>(u"Line1.Plc1.Level", kConditionLimitExceeded, &sink);
        alarm = make_com<LimitAlarm>(d, source, condition, format);
        // Setup has to come before any update, as it gives the condition its sub-conditions and
        // attributes. EXPECT is used because an ASSERT cannot return from a constructor.
        EXPECT_EQ(alarm->setup(), S_OK);
    }
    // The temporary Variant lives until the whole call is done, so the alarm can read it
    // throughout. The item error is S_OK here; a test that needs another calls the alarm directly.
    HRESULT update(double v, WORD q = kGood, std::uint64_t t = 1) {
        return alarm->update(Variant(v).get(), q, at(t), S_OK);
    }
    // Declared before the condition, which keeps its address, and so destroyed after it.
    RecordingSink sink;
    std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
    ComPtr<AlarmCondition> condition;
    ComPtr<LimitAlarm> alarm;
};

// The same arrangement for a digital alarm, with values passed as booleans. There is no default
// definition, because each test picks its own enabled flag and alarm state.
struct DigitalFixture {
    explicit DigitalFixture(ComPtr<DigitalAlarmDefinition> d) {
        condition = make_com<AlarmCondition>(u"Line1.Plc1.Pump", kConditionDigitalException, &sink);
        alarm = make_com<DigitalAlarm>(d, source, condition, u"%s %s");
        EXPECT_EQ(alarm->setup(), S_OK);
    }
    HRESULT update(bool v, WORD q = kGood, std::uint64_t t = 1) {
        return alarm->update(Variant(v).get(), q, at(t), S_OK);
    }
    RecordingSink sink;
    std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
    ComPtr<AlarmCondition> condition;
    ComPtr<DigitalAlarm> alarm;
};

// A limit belongs to its level: 10 is already LO_LO, 20 is LO, 80 is HI and 90 is HI_HI, while
// 20.1 is normal.
TEST(LimitLevel, Table) {
    struct Case {
        ComPtr<LimitAlarmDefinition> definition;
        double value;
        int level;
    };
    const auto all = standard_limits();
    // A disabled level hands its range to the next enabled one on the same side. With LO_LO off, 5
    // is still at or below 20 and counts as LO.
    const auto no_lolo = limit_definition({false, 10}, {true, 20}, {true, 80}, {true, 90});
    // With HI off, 85 has not reached 90 and no other high level claims it, so it is normal.
    const auto no_hi = limit_definition({true, 10}, {true, 20}, {false, 80}, {true, 90});
    const auto none = limit_definition({false, 10}, {false, 20}, {false, 80}, {false, 90});
    const Case cases[] = {
        {all, 10, kLevelLoLo},     {all, 10.5, kLevelLo},     {all, 20, kLevelLo},
        {all, 20.1, kLevelNormal}, {all, 80, kLevelHi},       {all, 89.9, kLevelHi},
        {all, 90, kLevelHiHi},     {all, -1e300, kLevelLoLo}, {all, 1e300, kLevelHiHi},
        {no_lolo, 5, kLevelLo},    {no_hi, 85, kLevelNormal}, {no_hi, 90, kLevelHiHi},
        {none, 5, kLevelNormal},   {none, 95, kLevelNormal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(limit_level(*c.definition, c.value), c.level) << c.value;
}

// The state is active exactly when the two arguments are equal, so an alarm state of false turns a
// false value into the alarm.
TEST(DigitalState, Table) {
    EXPECT_EQ(digital_state(true, true), kDigitalActive);
    EXPECT_EQ(digital_state(false, true), kDigitalNormal);
    EXPECT_EQ(digital_state(false, false), kDigitalActive);
    EXPECT_EQ(digital_state(true, false), kDigitalNormal);
}

TEST(LimitAlarm, SetupGivesDefaultsAndSubconditions) {
    // The format joins the item's text and each level's text, so "Level" and "very low" give the
    // description "Level: very low".
    LimitFixture f(standard_limits(), u"%s: %s");
    ConditionSnapshot s;
    ASSERT_EQ(f.condition->snapshot(&s), S_OK);
    // A new condition counts as acknowledged, since nothing has happened yet that needs an
    // operator.
    EXPECT_EQ(s.state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
    ASSERT_EQ(s.subconditions.size(), 4u);
    const char16_t* names[] = {u"LO_LO", u"LO", u"HI", u"HI_HI"};
    const char16_t* descriptions[] = {u"Level: very low", u"Level: low", u"Level: high",
                                      u"Level: very high"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.subconditions[i].name, names[i]);
        EXPECT_EQ(s.subconditions[i].definition, u"Default Definition Text");
        EXPECT_EQ(s.subconditions[i].severity, 100 * (i + 5));
        EXPECT_EQ(s.subconditions[i].description, descriptions[i]);
    }
    // Setup creates all attributes at once and in category order, before any value has arrived.
    EXPECT_EQ(attribute_ids(s.attributes),
              (std::vector<DWORD>(kLimitAttributes.begin(), kLimitAttributes.end())));
    // Setup commits its changes silently; the first event comes with the first update.
    EXPECT_TRUE(f.sink.events.empty());
}

TEST(LimitAlarm, FirstNormalValueIsOneEventOfAttributesAndQuality) {
    LimitFixture f;
    EXPECT_EQ(f.update(50), S_OK);
    ASSERT_EQ(f.sink.events.size(), 1u);
    const ConditionEvent& e = f.sink.events[0];
    // The condition starts inactive, so a normal value is no state change. Only the first quality
    // and the attributes are new.
    EXPECT_EQ(e.change_mask, OPC_CHANGE_QUALITY | OPC_CHANGE_ATTRIBUTE);
    EXPECT_EQ(e.new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
    EXPECT_EQ(e.severity, kInactiveSeverity);
    // In the normal state the definition's name takes the place of a level text.
    EXPECT_EQ(e.message, u"Level Tank");
    EXPECT_EQ(e.category, kCategoryLimit);
    EXPECT_EQ(e.event_type, OPC_CONDITION_EVENT);
    EXPECT_EQ(e.source, u"Line1.Plc1.Level");
    EXPECT_EQ(e.condition_name, u"LIMIT_EXCEEDED");
    EXPECT_EQ(e.subcondition_name, u"");
    EXPECT_EQ(e.quality, kGood);
    EXPECT_EQ(e.time, at(1));
    EXPECT_EQ(attribute_ids(e.attributes),
              (std::vector<DWORD>(kLimitAttributes.begin(), kLimitAttributes.end())));
    expect_r8(e.attributes, kAttrCv, 50.0, "CV");
    expect_r8(e.attributes, kAttrDeadband, 2.5, "DEADBAND");
    // No limit is exceeded in the normal range, so the three limit attributes exist but are empty.
    expect_r8(e.attributes, kAttrLimitValueExceeded, std::nullopt, "LIMIT VALUE EXCEEDED");
    expect_r8(e.attributes, kAttrNextLim, std::nullopt, "NEXT LIM");
    expect_r8(e.attributes, kAttrPrevLim, std::nullopt, "PREV LIM");
    EXPECT_EQ(attribute(e.attributes, kAttrLoopDesc)->vt(), VT_EMPTY);
    EXPECT_EQ(attribute(e.attributes, kAttrAckComment)->vt(), VT_EMPTY);

    // The same value with the same quality changes nothing.
    EXPECT_EQ(f.update(50, kGood, 2), S_FALSE);
    EXPECT_EQ(f.sink.events.size(), 1u);
}

TEST(LimitAlarm, LevelChangesTable) {
    // One row per update of one alarm, in order; the first value sets the state.
    struct Step {
        // The last three fields are the limit passed, the next one further from normal, and the
        // one before it towards normal. For HI that is 80, 90 and none; for HI_HI it is 90, none
        // and 80.
        double value;
        WORD mask;
        WORD state;
        const char16_t* subcondition;
        DWORD severity;
        const char16_t* message;
        std::optional<double> exceeded, next, prev;
    };
    constexpr WORD E = OPC_CONDITION_ENABLED, A = OPC_CONDITION_ACTIVE;
    // The first activation also changes the acknowledge state, because these levels require
    // acknowledgement and the condition was acknowledged until then.
    constexpr WORD kActivation = OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE |
                                 OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION |
                                 OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE;
    // A move between levels leaves the condition active and still unacknowledged, so neither state
    // bit is set.
    constexpr WORD kLevelMove =
        OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE;
    // The return to normal does not set the sub-condition bit, although the event's sub-condition
    // name becomes empty.
    constexpr WORD kNormal =
        OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SEVERITY | OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE;
    const Step steps[] = {
        {85, kActivation | OPC_CHANGE_QUALITY, E | A, u"HI", 700, u"Level high", 80, 90, {}},
        {95, kLevelMove, E | A, u"HI_HI", 800, u"Level very high", 90, {}, 80},
        {85, kLevelMove, E | A, u"HI", 700, u"Level high", 80, 90, {}},
        {50, kNormal, E, u"", 1, u"Level Tank", {}, {}, {}},
        {15, kLevelMove | OPC_CHANGE_ACTIVE_STATE, E | A, u"LO", 600, u"Level low", 20, 10, {}},
        {5, kLevelMove, E | A, u"LO_LO", 500, u"Level very low", 10, {}, 20},
    };
    LimitFixture f;
    std::uint64_t t = 1;
    for (const auto& s : steps) {
        // Counting from here shows that each update adds exactly one event, however many
        // properties it changes.
        const std::size_t before = f.sink.events.size();
        // The time is raised before it is used, so the six steps run from at(2) to at(7).
        EXPECT_EQ(f.update(s.value, kGood, ++t), S_OK) << s.value;
        ASSERT_EQ(f.sink.events.size(), before + 1) << s.value;
        const ConditionEvent& e = f.sink.events.back();
        EXPECT_EQ(e.change_mask, s.mask) << s.value;
        EXPECT_EQ(e.new_state, s.state) << s.value;
        EXPECT_EQ(e.subcondition_name, s.subcondition) << s.value;
        EXPECT_EQ(e.severity, s.severity) << s.value;
        EXPECT_EQ(e.message, s.message) << s.value;
        EXPECT_EQ(e.time, at(t)) << s.value;
        expect_r8(e.attributes, kAttrCv, s.value, "CV");
        expect_r8(e.attributes, kAttrLimitValueExceeded, s.exceeded, "LIMIT VALUE EXCEEDED");
        expect_r8(e.attributes, kAttrNextLim, s.next, "NEXT LIM");
        expect_r8(e.attributes, kAttrPrevLim, s.prev, "PREV LIM");
    }
    ConditionSnapshot snap;
    ASSERT_EQ(f.condition->snapshot(&snap), S_OK);
    // The condition last became active with 15 at second 6, after 50 had made it inactive at
    // second 5. The move to LO_LO at second 7 changes only the sub-condition's time.
    EXPECT_EQ(snap.condition_last_active, at(6));
    EXPECT_EQ(snap.condition_last_inactive, at(5));
    EXPECT_EQ(snap.subcondition_last_active, at(7));
}

TEST(LimitAlarm, DisabledNeighbourLimitIsLeftEmpty) {
    // HI is off, so HI_HI has no usable neighbour towards normal and its previous limit stays
    // empty instead of showing 80.
    LimitFixture f(limit_definition({true, 10}, {true, 20}, {false, 80}, {true, 90}));
    EXPECT_EQ(f.update(95), S_OK);
    const auto& e = f.sink.events.back();
    EXPECT_EQ(e.subcondition_name, u"HI_HI");
    expect_r8(e.attributes, kAttrPrevLim, std::nullopt, "PREV LIM");
    // 85 lies in the disabled HI range: normal.
    EXPECT_EQ(f.update(85, kGood, 2), S_OK);
    // The acknowledged bit is still missing: going back to normal does not acknowledge the
    // activation caused by 95.
    EXPECT_EQ(f.sink.events.back().new_state, OPC_CONDITION_ENABLED);
    EXPECT_EQ(f.alarm->last_level(), kLevelNormal);
}

TEST(LimitAlarm, QualityAloneIsAQualityEventAndStopsEvaluation) {
    LimitFixture f;
    EXPECT_EQ(f.update(50), S_OK);
    // 95 would be HI_HI, but with bad quality only the quality is taken over and the value is
    // ignored.
    EXPECT_EQ(f.update(95, kBad, 2), S_OK);
    ASSERT_EQ(f.sink.events.size(), 2u);
    EXPECT_EQ(f.sink.events[1].change_mask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(f.sink.events[1].quality, kBad);
    EXPECT_EQ(f.sink.events[1].time, at(2));
    // Bad and uncertain values never change the level.
    EXPECT_EQ(f.update(96, kBad, 3), S_FALSE);
    // This quality is uncertain, not good. It differs from the last one and so gives an event, but
    // the value 97 is not evaluated either.
    EXPECT_EQ(f.update(97, OPC_QUALITY_LAST_USABLE, 4), S_OK);
    EXPECT_EQ(f.sink.events.back().change_mask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(f.alarm->last_level(), kLevelNormal);
    // The next good value is evaluated with its quality in the same event.
    EXPECT_EQ(f.update(95, kGood, 5), S_OK);
    // The four events come from the first value, the bad quality, the uncertain quality and this
    // good value. The repeated bad quality added none.
    ASSERT_EQ(f.sink.events.size(), 4u);
    EXPECT_TRUE(f.sink.events[3].change_mask & OPC_CHANGE_QUALITY);
    EXPECT_TRUE(f.sink.events[3].change_mask & OPC_CHANGE_ACTIVE_STATE);
    EXPECT_EQ(f.sink.events[3].subcondition_name, u"HI_HI");
}

TEST(LimitAlarm, FirstBadValueSetsOnlyQuality) {
    LimitFixture f;
    EXPECT_EQ(f.update(95, kBad), S_OK);
    ASSERT_EQ(f.sink.events.size(), 1u);
    EXPECT_EQ(f.sink.events[0].change_mask, OPC_CHANGE_QUALITY);
    // No level has been decided yet, which is different from a known normal level. The first good
    // value will set it.
    EXPECT_EQ(f.alarm->last_level(), std::nullopt);
}

TEST(LimitAlarm, IgnoredUpdates) {
    LimitFixture f;
    EXPECT_EQ(f.update(50), S_OK);
    // A failed item error: nothing at all, not even the quality.
    EXPECT_EQ(f.alarm->update(Variant(95.0).get(), kBad, at(2), E_FAIL), S_OK);
    // A value that does not convert to a number is not evaluated.
    EXPECT_EQ(f.alarm->update(Variant(std::u16string_view(u"abc")).get(), kGood, at(3), S_OK),
              S_FALSE);
    EXPECT_EQ(f.sink.events.size(), 1u);
    EXPECT_EQ(f.alarm->last_level(), kLevelNormal);
}

TEST(LimitAlarm, LoopDescriptionIsLastAndOnlyWhenGiven) {
    LimitFixture none;
    EXPECT_EQ(none.update(95), S_OK);
    const auto& e = none.sink.events.back();
    EXPECT_EQ(attribute(e.attributes, kAttrLoopDesc)->vt(), VT_EMPTY);
    // The source's failure to give a description comes after the limits are stored, so the event
    // still carries the previous limit of 80.
    expect_r8(e.attributes, kAttrPrevLim, 80.0, "PREV LIM set before LOOP DESC fails");

    LimitFixture given;
    // Set after the constructor has run setup, so the text can reach the event only if the alarm
    // asks its source during the update.
    given.source->loop = u"Loop 7";
    EXPECT_EQ(given.update(95), S_OK);
    const Variant* loop = attribute(given.sink.events.back().attributes, kAttrLoopDesc);
    ASSERT_EQ(loop->vt(), VT_BSTR);
    EXPECT_EQ(std::u16string_view(loop->get().bstrVal), u"Loop 7");
}

TEST(LimitAlarm, UpdateAnswersTheCommitsResult) {
    LimitFixture f;
    // The sink's failure must come back through the condition's commit to the caller of update().
    f.sink.result = E_FAIL;
    EXPECT_EQ(f.update(95), E_FAIL);
}

TEST(DigitalAlarm, ActiveAndNormal) {
    DigitalFixture f(digital_definition(true, true));
    EXPECT_EQ(f.update(true), S_OK);
    ASSERT_EQ(f.sink.events.size(), 1u);
    const ConditionEvent& active = f.sink.events[0];
    EXPECT_EQ(active.category, kCategoryDigital);
    // The acknowledged bit is absent, as this definition requires acknowledgement and the
    // activation has just happened.
    EXPECT_EQ(active.new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    EXPECT_EQ(active.subcondition_name, u"Default");
    EXPECT_EQ(active.severity, 700u);
    EXPECT_EQ(active.message, u"Level tripped");
    EXPECT_TRUE(active.ack_required);
    EXPECT_EQ(attribute_ids(active.attributes),
              (std::vector<DWORD>(kDigitalAttributes.begin(), kDigitalAttributes.end())));
    const Variant* normal_state = attribute(active.attributes, kAttrNormalState);
    ASSERT_EQ(normal_state->vt(), VT_BOOL);
    // The normal state is the opposite of the alarm state: an alarm on true is normal at false.
    EXPECT_EQ(normal_state->get().boolVal, VARIANT_FALSE);
    const Variant* cv = attribute(active.attributes, kAttrCv);
    ASSERT_EQ(cv->vt(), VT_I4);
    // The current value is sent as a 32-bit integer. VARIANT_TRUE is -1, so true arrives as -1 and
    // not as 1.
    EXPECT_EQ(cv->get().lVal, -1);
    EXPECT_EQ(attribute(active.attributes, kAttrLoopDesc)->vt(), VT_EMPTY);

    // The reference to the first event is not used after this update, which adds to the sink's
    // vector and may move its elements.
    EXPECT_EQ(f.update(false, kGood, 2), S_OK);
    ASSERT_EQ(f.sink.events.size(), 2u);
    const ConditionEvent& normal = f.sink.events[1];
    // The condition is inactive but still waits for the acknowledgement of its earlier activation.
    EXPECT_EQ(normal.new_state, OPC_CONDITION_ENABLED);
    EXPECT_EQ(normal.message, u"Level Pump");
    EXPECT_EQ(normal.severity, kInactiveSeverity);
    EXPECT_EQ(attribute(normal.attributes, kAttrCv)->get().lVal, 0);
}

// With an alarm state of false, a false value raises the alarm and true is reported as the normal
// state.
TEST(DigitalAlarm, AlarmStateFalseIsActiveOnFalse) {
    DigitalFixture f(digital_definition(true, false));
    EXPECT_EQ(f.update(false), S_OK);
    EXPECT_EQ(f.sink.events.back().new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    EXPECT_EQ(attribute(f.sink.events.back().attributes, kAttrNormalState)->get().boolVal,
              VARIANT_TRUE);
}

TEST(DigitalAlarm, DisabledStateIsRememberedWithoutEffect) {
    DigitalFixture f(digital_definition(false, true));
    EXPECT_EQ(f.update(true), S_OK);  // the quality's first value only
    ASSERT_EQ(f.sink.events.size(), 1u);
    EXPECT_EQ(f.sink.events[0].change_mask, OPC_CHANGE_QUALITY);
    // The level is stored although the disabled alarm did not activate the condition, so the next
    // false value counts as a change.
    EXPECT_EQ(f.alarm->last_level(), kDigitalActive);
    // Remembered: the return to normal is applied, without an active-state change.
    EXPECT_EQ(f.update(false, kGood, 2), S_OK);
    ASSERT_EQ(f.sink.events.size(), 2u);
    EXPECT_EQ(f.sink.events[1].change_mask, OPC_CHANGE_ATTRIBUTE);
    // The condition never became active, so it is still acknowledged.
    EXPECT_EQ(f.sink.events[1].new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
}

TEST(Condition, AcknowledgeRefusalsAndAcknowledgement) {
    LimitFixture f;
    // Nothing to acknowledge before an activation.
    EXPECT_EQ(f.condition->acknowledge(u"op", u"", FILETIME{}, f.condition->cookie()),
              OPC_S_ALREADYACKED);
    EXPECT_EQ(f.update(95, kGood, 4), S_OK);
    // A copy, not a reference: its cookie is needed to the end of the test, while the sink's
    // vector grows and may move its elements.
    const ConditionEvent active = f.sink.events.back();
    EXPECT_EQ(active.new_state & OPC_CONDITION_ACKED, 0);
    EXPECT_EQ(active.active_time, at(4));
    EXPECT_EQ(active.cookie, f.condition->cookie());

    struct Refusal {
        FILETIME time;
        DWORD cookie;
        HRESULT result;
    };
    // An acknowledgement must name both the activation time and the cookie of the condition. A
    // time one second early and a cookie one too high are each refused with their own error.
    const Refusal refusals[] = {
        {at(3), active.cookie, OPC_E_INVALIDTIME},
        {at(4), active.cookie + 1, E_INVALIDARG},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(f.condition->acknowledge(u"op", u"seen", r.time, r.cookie), r.result);
    // The refused calls sent nothing, so the activation is still the sole event.
    EXPECT_EQ(f.sink.events.size(), 1u);

    EXPECT_EQ(f.condition->acknowledge(u"op", u"seen", at(4), active.cookie), S_OK);
    ASSERT_EQ(f.sink.events.size(), 2u);
    const ConditionEvent& acked = f.sink.events.back();
    EXPECT_EQ(acked.change_mask, OPC_CHANGE_ACK_STATE);
    // Acknowledging does not end the alarm: the condition stays active until a value brings it
    // back to normal.
    EXPECT_EQ(acked.new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
    EXPECT_EQ(acked.actor_id, u"op");
    const Variant* comment = attribute(acked.attributes, kAttrAckComment);
    ASSERT_EQ(comment->vt(), VT_BSTR);
    EXPECT_EQ(std::u16string_view(comment->get().bstrVal), u"seen");
    ConditionSnapshot s;
    ASSERT_EQ(f.condition->snapshot(&s), S_OK);
    EXPECT_EQ(s.acknowledger, u"op");
    EXPECT_EQ(s.comment, u"seen");
    // The time of acknowledgement is not one of the arguments, so the test checks only that it was
    // set.
    EXPECT_FALSE(s.last_ack_time.is_zero());

    // A repeat is answered with a success code, sends no second event and does not replace the
    // first comment by an event.
    EXPECT_EQ(f.condition->acknowledge(u"op", u"again", at(4), active.cookie), OPC_S_ALREADYACKED);
    EXPECT_EQ(f.sink.events.size(), 2u);

    // A new level needs a new acknowledgement, of its own activation time.
    EXPECT_EQ(f.update(85, kGood, 6), S_OK);
    // The earlier activation was acknowledged, so the move from HI_HI to HI clears that state and
    // reports it. Without the acknowledgement the same move would leave this bit unset.
    EXPECT_EQ(f.sink.events.back().change_mask & OPC_CHANGE_ACK_STATE, OPC_CHANGE_ACK_STATE);
    // The cookie is still valid, but the time belongs to the HI_HI activation. HI became active at
    // second 6, so only at(6) is accepted.
    EXPECT_EQ(f.condition->acknowledge(u"op", u"", at(4), active.cookie), OPC_E_INVALIDTIME);
    EXPECT_EQ(f.condition->acknowledge(u"op", u"", at(6), active.cookie), S_OK);
}

TEST(Condition, LevelWithoutAcknowledgeRequiredStaysAcknowledged) {
    // Only HI is set not to require acknowledgement, and 85 activates just that level.
    LimitFixture f(limit_definition({true, 10}, {true, 20}, {true, 80, false}, {true, 90}));
    EXPECT_EQ(f.update(85), S_OK);
    const ConditionEvent& e = f.sink.events.back();
    EXPECT_EQ(e.new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
    // The condition was acknowledged before and stays so, which means there is no change of that
    // state to report.
    EXPECT_EQ(e.change_mask & OPC_CHANGE_ACK_STATE, 0);
    EXPECT_FALSE(e.ack_required);
}

TEST(Condition, CommitWithoutChangeSendsNothing) {
    RecordingSink sink;
    auto c = make_com<AlarmCondition>(u"S", u"C", &sink);
    // The category decides which attributes the condition has. No sub-conditions are added, so
    // there is nothing that could be activated.
    ASSERT_EQ(c->set_category(kCategoryLimit, kLimitAttributes), S_OK);
    {
        // Each change lives in its own block, so the first one is gone before begin() is called
        // again.
        auto change = c->begin();
        EXPECT_EQ(change.set_attribute(0xEA0000FF, Variant(1.0)), E_INVALIDARG);
        EXPECT_EQ(change.activate(0, at(1)), E_INVALIDARG);  // no sub-conditions
        // Both calls above were refused and left no trace in the change, so the commit finds
        // nothing to send.
        EXPECT_EQ(change.commit(), S_FALSE);
    }
    {
        auto change = c->begin();
        EXPECT_EQ(change.set_attribute(kAttrCv, Variant(1.0)), S_OK);
        // Both values go into the same change and the later one replaces the earlier, so the
        // commit sends one event that carries 2.0.
        EXPECT_EQ(change.set_attribute(kAttrCv, Variant(2.0)), S_OK);
        EXPECT_EQ(change.commit(), S_OK);
    }
    ASSERT_EQ(sink.events.size(), 1u);
    expect_r8(sink.events[0].attributes, kAttrCv, 2.0, "CV");
}

}  // namespace
