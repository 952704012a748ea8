// Receiving and classifying replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/frames.h"
#include "frame_test_support.h"
#include "platform/sync/clock.h"

namespace {

using frame_test::framed;
using frame_test::ScriptedLine;
using frame_test::text_of;
using frame_test::TraceCapture;

// Feeds scripted port contents to receive_reply and checks what comes back: the HRESULT, the
// status, the reply buffer, the system error and the trace messages. The fixture's receive()
// spoils the outputs before it calls, so an output left unwritten shows up as a wrong value. A
// table covers classification by content, while the separate tests that follow cover what depends
// on counting: bytes consumed, the bounds on reply and lead-in, elapsed time and the cut of the
// port name. A test that needs another station or a time limit sets it in expected_ before it
// calls receive().
class ReplyTest : public ::testing::Test {
  protected:
    ReplyTest() : trace_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

    // Receives from `line` a reply of `expected`'s station (1 unless a test sets another); the
    // reply buffer starts with stale contents, the system error with a value that must be
    // overwritten.
    HRESULT receive(ScriptedLine& line) {
        (void)reply_.write("stale");
        system_error_ = 12345;
        // No test expects kOutOfMemory, so a receive that forgets to set the status cannot pass by
        // luck.
        status_ = ReplyStatus::kOutOfMemory;
        return receive_reply(line, expected_, reply_, &system_error_, &status_);
    }

    // Changes made by a test last until its end; googletest builds a new fixture for the next one.
    ReplyExpectation expected_{1};

    // Messages pile up over the receives of one test. A test with several receives either clears
    // them in between or compares the whole list, which also proves that the earlier receives were
    // silent.
    TraceCapture trace_;
    ByteBuffer reply_;
    DWORD system_error_ = 0;
    ReplyStatus status_ = ReplyStatus::kData;
};

// One row of the classification table. The station comes last and has a default, so rows for
// station 1 can leave it out.
struct ReplyCase {
    const char* name;
    std::string line;  // what the port delivers
    HRESULT hr;
    ReplyStatus status;
    std::string reply;  // reply buffer afterwards
    std::string trace;  // the one trace message expected, or empty for none
    BYTE station = 1;   // the station the request addressed
};

// The command field after the station decides the outcome: DR gives the data without its frame, ST
// keeps the whole frame, and other commands are PLC errors. An error shows two characters as the
// command and the next four as the code, so "DWD0100" reads as DW and D010. A reply needs 11
// bytes, or 12 for a three-digit station, and length is tested before the station: "(A10DR&xx)\r"
// is too short for station 100, not a reply from another one. Strings with an embedded NUL need
// their explicit length, or the constructor would stop at the NUL.
std::vector<ReplyCase> reply_cases() {
    const std::string dr = framed("(A01DR1234ABCD");
    const std::string st = framed("(A01ST0000");
    const std::string ce = framed("(A01CE0005");
    std::string lower = framed("(A01DR1234ABCD");
    // A frame ends in two sum digits, ")" and CR, so size - 3 is the last sum digit. It must be a
    // letter for this to change anything: the characters from "(" to "&" add up to 858, whose low
    // byte is 5A.
    lower[lower.size() - 3] = static_cast<char>(std::tolower(lower[lower.size() - 3]));
    return {
        {"DataReply", dr, S_OK, ReplyStatus::kData, "1234ABCD", ""},
        {"ExampleReadReply", "(A01DR1234ABCD&" + frame_test::sum_of("(A01DR1234ABCD&") + ")\r",
         S_OK, ReplyStatus::kData, "1234ABCD", ""},
        {"EmptyDataReply", framed("(A01DR"), S_OK, ReplyStatus::kData, "", ""},
        {"StatusReplyIsKeptWhole", st, S_OK, ReplyStatus::kStatus, st, ""},
        {"NoiseBeforeStartIsSkipped", std::string("\x00\xff zz\r\n", 7) + dr, S_OK,
         ReplyStatus::kData, "1234ABCD", ""},
        {"EchoWithoutStartIsSkipped", "A01DRD0100,02&19)\r" + dr, S_OK, ReplyStatus::kData,
         "1234ABCD", ""},
        {"SecondStartIsData", framed("(A01DR(2(4"), S_OK, ReplyStatus::kData, "(2(4", ""},
        {"LetterIsNotChecked", framed("(B01DR0001"), S_OK, ReplyStatus::kData, "0001", ""},
        // A late reply to an earlier request of another station is skipped, and the receive
        // waits on for this station's reply.
        {"LateReplyOfOtherStationIsSkipped", framed("(A02DR1111") + dr, S_OK, ReplyStatus::kData,
         "1234ABCD", "COM1: reply from other station"},
        {"OtherStationsErrorReplyIsSkipped", framed("(A02CE0005") + dr, S_OK, ReplyStatus::kData,
         "1234ABCD", "COM1: reply from other station"},
        {"OnlyOtherStationReplies", framed("(B77DR0001"), E_FAIL, ReplyStatus::kTimedOut, "",
         "COM1: reply from other station"},
        // Above 99 the station has three digits and the command field follows them.
        {"ThreeDigitStation", framed("(A100DR0001"), S_OK, ReplyStatus::kData, "0001", "", 100},
        {"ThreeDigitStationStatus", framed("(A255ST"), S_OK, ReplyStatus::kStatus,
         framed("(A255ST"), "", 255},
        {"ThreeDigitStationError", framed("(A100CE0005"), E_FAIL, ReplyStatus::kPlcError, "",
         "COM1: PLC Error: CE error code: 0005", 100},
        {"TwoDigitReplyToThreeDigitStation", framed("(A10DR0001"), E_FAIL, ReplyStatus::kTimedOut,
         "", "COM1: reply from other station", 100},
        {"ThreeDigitReplyToTwoDigitStationWithTheSameDigits",
         framed("(A105DR0001") + framed("(A10DR0002"), S_OK, ReplyStatus::kData, "0002",
         "COM1: reply from other station", 10},
        {"ElevenBytesAreTooShortForThreeDigits", "(A10DR&xx)\r", E_FAIL, ReplyStatus::kTooShort, "",
         "COM1: reply too short", 100},
        {"LowercaseSumCheckFails", lower, E_FAIL, ReplyStatus::kSumCheckError, "",
         "COM1: sum check error"},
        {"WrongSumCheckFails", "(A01DR1234&00)\r", E_FAIL, ReplyStatus::kSumCheckError, "",
         "COM1: sum check error"},
        {"ErrorReply", ce, E_FAIL, ReplyStatus::kPlcError, "",
         "COM1: PLC Error: CE error code: 0005"},
        {"WriteEchoIsAPlcError", framed("(A01DWD0100,1,1234"), E_FAIL, ReplyStatus::kPlcError, "",
         "COM1: PLC Error: DW error code: D010"},
        {"ShortErrorCodeShowsWhatFollows", framed("(A01CE"), E_FAIL, ReplyStatus::kPlcError, "",
         "COM1: PLC Error: CE error code: &" + frame_test::sum_of("(A01CE&") + ")"},
        {"ControlBytesInTraceAreMasked", framed("(A01C\nE\t05"), E_FAIL, ReplyStatus::kPlcError, "",
         "COM1: PLC Error: C? error code: E?05"},
        {"NulEndsTraceFieldAsPrintfDoes", framed(std::string("(A01\0E00\0005", 10)), E_FAIL,
         ReplyStatus::kPlcError, "", "COM1: PLC Error:  error code: 00"},
        {"NothingArrives", "", E_FAIL, ReplyStatus::kTimedOut, "", ""},
        {"OnlyNoiseArrives", "abc", E_FAIL, ReplyStatus::kTimedOut, "", ""},
        {"ReplyStopsHalfway", "(A01DR12", E_FAIL, ReplyStatus::kTimedOut, "", ""},
        {"TooShort", "(A0\r", E_FAIL, ReplyStatus::kTooShort, "", "COM1: reply too short"},
        {"BareStartAndEnd", "(\r", E_FAIL, ReplyStatus::kTooShort, "", "COM1: reply too short"},
        {"ShortestWithBadSum", "(A01DR&xx)\r", E_FAIL, ReplyStatus::kSumCheckError, "",
         "COM1: sum check error"},
        {"TenBytes", "(A1DR&xx)\r", E_FAIL, ReplyStatus::kTooShort, "", "COM1: reply too short"},
    };
}

// ReplyTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ReplyCases : public ReplyTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyCases, AreClassified) {
    const ReplyCase& c = GetParam();
    expected_.station = c.station;
    ScriptedLine line(c.line);
    EXPECT_EQ(receive(line), c.hr);
    EXPECT_EQ(status_, c.status) << reply_status_text(status_);
    EXPECT_EQ(text_of(reply_), c.reply);
    EXPECT_EQ(system_error_, 0u);
    const auto messages = trace_.messages();
    if (c.trace.empty()) {
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(messages.empty()) << messages.front();
    } else {
        // Comparing the whole list also catches an extra message or a repeated one.
        EXPECT_EQ(messages, std::vector<std::string>{c.trace});
    }
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyCases, ::testing::ValuesIn(reply_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyTest, ReadingStopsAtTheCarriageReturn) {
    const std::string dr = framed("(A01DR0001");
    ScriptedLine line(dr + framed("(A01DR0002"));
    ASSERT_EQ(receive(line), S_OK);
    // The second reply must still be in the line, since the next receive starts from there.
    EXPECT_EQ(line.consumed(), dr.size());
    EXPECT_EQ(line.reads(), static_cast<int>(dr.size()));  // one byte per read
    ASSERT_EQ(receive(line), S_OK);
    EXPECT_EQ(text_of(reply_), "0002");
}

TEST_F(ReplyTest, AFailingReadEndsTheReceiveWithoutSystemError) {
    // The read fails before any byte, during the lead-in and inside a started reply.
    for (const std::string& before : {std::string(), std::string("noise"), std::string("(A01")}) {
        ScriptedLine line(before);
        // Without this a line that runs dry counts as a time-out, as in the NothingArrives row.
        line.fail_at_end = true;
        EXPECT_EQ(receive(line), E_FAIL);
        EXPECT_EQ(status_, ReplyStatus::kReadFailed);
        EXPECT_EQ(system_error_, 0u);
        // The stale contents must be gone even though no reply was completed.
        EXPECT_TRUE(reply_.empty());
    }
    EXPECT_TRUE(trace_.messages().empty());
}

TEST_F(ReplyTest, TheLongestAcceptedReplyIs512Bytes) {
    // 501 data characters: 6 + 501 + 5 = 512 bytes.
    const std::string data(501, '7');
    ScriptedLine fits(framed("(A01DR" + data));
    ASSERT_EQ(receive(fits), S_OK);
    EXPECT_EQ(text_of(reply_), data);

    ScriptedLine too_long(framed("(A01DR" + data + "7"));
    EXPECT_EQ(receive(too_long), E_FAIL);
    EXPECT_EQ(status_, ReplyStatus::kTooLong);
    EXPECT_TRUE(reply_.empty());
    // The frame has 513 bytes, so the receive gives up after the ")" with the CR still unread.
    EXPECT_EQ(too_long.consumed(), kMaxReplyLength);  // nothing read past the bound
    EXPECT_EQ(trace_.messages(), std::vector<std::string>{"COM1: reply too long"});
}

TEST_F(ReplyTest, AReplyOf64RegistersIsAccepted) {
    std::string data;
    for (int i = 0; i < 64; ++i) {
        data += "0A0B";
    }
    // 64 registers of four characters make 256 data characters, in a frame of 267 bytes.
    ScriptedLine line(framed("(A05DR" + data));
    expected_.station = 5;
    ASSERT_EQ(receive(line), S_OK);
    EXPECT_EQ(reply_.size(), 256u);
}

TEST_F(ReplyTest, AtMost512BytesOfNoiseAreSkipped) {
    const std::string dr = framed("(A01DR0001");
    ScriptedLine fits(std::string(kMaxReplyLeadIn, 'x') + dr);
    ASSERT_EQ(receive(fits), S_OK);
    EXPECT_EQ(text_of(reply_), "0001");

    // The 513th noise byte ends the receive, although a good reply follows directly.
    ScriptedLine endless(std::string(kMaxReplyLeadIn + 1, 'x') + dr);
    EXPECT_EQ(receive(endless), E_FAIL);
    EXPECT_EQ(status_, ReplyStatus::kNoStart);
    EXPECT_EQ(endless.consumed(), kMaxReplyLeadIn + 1);
    EXPECT_EQ(trace_.messages(), std::vector<std::string>{"COM1: reply start missing"});
}

TEST_F(ReplyTest, RepliesOfOtherStationsCountAsLeadIn) {
    const std::string other = framed("(A02DR1111");  // 15 bytes
    const std::string dr = framed("(A01DR0001");
    // 497 noise bytes and the 15 of the other reply make exactly 512.
    ScriptedLine fits(std::string(kMaxReplyLeadIn - other.size(), 'x') + other + dr);
    ASSERT_EQ(receive(fits), S_OK);
    EXPECT_EQ(text_of(reply_), "0001");

    // The first receive has already traced the other station's reply, which would spoil the
    // comparison below.
    trace_.clear();
    ScriptedLine endless(std::string(kMaxReplyLeadIn - other.size() + 1, 'x') + other + dr);
    EXPECT_EQ(receive(endless), E_FAIL);
    EXPECT_EQ(status_, ReplyStatus::kNoStart);
    // 498 + 15 = 513: the other reply is read to its end and traced before the receive gives up.
    EXPECT_EQ(endless.consumed(), kMaxReplyLeadIn + 1);
    EXPECT_EQ(trace_.messages(), (std::vector<std::string>{"COM1: reply from other station",
                                                           "COM1: reply start missing"}));
}

TEST(ReplyTimeLimit, IsTheReadTimeOutAndTwiceTheWireTimeOf1024Characters) {
    struct Case {
        DWORD read_timeout;
        double character_seconds;
        DWORD limit;
    };
    // In the last row the sum exceeds a DWORD and would wrap to about 2048 s. It is held one below
    // kNoReplyTimeLimit instead, so that a computed limit never equals that constant.
    const Case cases[] = {
        {100, 10.0 / 9600, 100 + 2134},     // 2048 x 1.0417 ms = 2133.3 ms, rounded up
        {1000, 10.0 / 115200, 1000 + 178},  // 2048 x 86.8 us = 177.8 ms
        {0, 0.0, 0},
        {0xFFFFFFF0, 1.0, kNoReplyTimeLimit - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reply_time_limit_ms(c.read_timeout, c.character_seconds), c.limit)
            << c.read_timeout << " " << c.character_seconds;
    }
}

// A line that drips the bytes of a reply, each within the read time-out, cannot hold the port
// longer than the time limit.
TEST_F(ReplyTest, ADrippingReplyEndsAtTheTimeLimit) {
    // Declared before the ScopedClock and the line that use it, so it is destroyed after them.
    ManualClock clock;
    ScopedClock scoped(clock);
    std::string data;
    for (int i = 0; i < 16; ++i) {
        data += "0A0B";
    }
    ScriptedLine line(framed("(A01DR" + data));  // 75 bytes
    line.clock = &clock;
    line.first_read_ms = 99;
    line.ms_per_read = 99;
    // At 99 ms a byte the whole frame would take 7425 ms, well past this limit.
    expected_.time_limit_ms = 1000;
    EXPECT_EQ(receive(line), E_FAIL);
    EXPECT_EQ(status_, ReplyStatus::kTooSlow);
    EXPECT_TRUE(reply_.empty());
    // Reads begin at 0, 99, ..., 990 ms on the clock; at 1089 the limit has passed.
    EXPECT_EQ(line.consumed(), 11u);
    EXPECT_EQ(trace_.messages(), std::vector<std::string>{"COM1: reply too slow"});
}

// The limit cuts no reply that the rules allow: one that begins just within the read time-out
// after a full lead-in of noise, and comes at almost half the line's speed, is taken whole.
TEST_F(ReplyTest, TheTimeLimitLeavesRoomForTheLongestReplyAtHalfTheLineSpeed) {
    ManualClock clock;
    ScopedClock scoped(clock);
    const double character_seconds = 10.0 / 9600;  // 9600 baud, 8N1: 1.04 ms
    // The frame adds 11 bytes, so this is 501 characters and a reply of exactly the longest
    // accepted length.
    const std::string data(kMaxReplyLength - 11, '7');
    ScriptedLine line(std::string(kMaxReplyLeadIn, 'x') + framed("(A01DR" + data));
    line.clock = &clock;
    line.first_read_ms = 100;
    // 1024 bytes take about 100 + 1023 x 2 = 2146 ms, against a limit of 100 + 2134 = 2234 ms.
    line.ms_per_read = 2;
    expected_.time_limit_ms = reply_time_limit_ms(100, character_seconds);
    ASSERT_EQ(receive(line), S_OK) << reply_status_text(status_);
    EXPECT_EQ(text_of(reply_), data);
    EXPECT_LT(clock.tick_ms(), expected_.time_limit_ms);
    EXPECT_TRUE(trace_.messages().empty());
}

struct NameCase {
    std::u16string name;
    std::string shown;
};

TEST_F(ReplyTest, PortNameInTraceIsCutFromTwentyCharacters) {
    const NameCase cases[] = {
        {u"/dev/ttyS0", "/dev/ttyS0"},
        {u"/dev/ttyUSB-line-19", "/dev/ttyUSB-line-19"},             // 19: whole
        {u"/dev/ttyUSB-line-020", "/dev/ttyUSB-line-0"},             // 20: first 18
        {u"/dev/serial/by-id/usb-FTDI-1234", "/dev/serial/by-id/"},  // longer: first 18
        {u"", ""},
    };
    for (const auto& c : cases) {
        trace_.clear();
        // The sum 00 is wrong for this frame, which forces one message that starts with the port
        // name.
        ScriptedLine line("(A01DR0001&00)\r", c.name);
        EXPECT_EQ(receive(line), E_FAIL);
        // The space is added even after an empty name. The colon in the other tests' "COM1:"
        // belongs to the name itself.
        EXPECT_EQ(trace_.messages(), std::vector<std::string>{c.shown + " sum check error"});
    }
}

TEST_F(ReplyTest, SystemErrorMayBeOmitted) {
    ScriptedLine line(framed("(A01DR0001"));
    // Calls receive_reply directly because receive() passes both pointers; the status argument is
    // left out here too.
    EXPECT_EQ(receive_reply(line, ReplyExpectation{1}, reply_, nullptr), S_OK);
    EXPECT_EQ(text_of(reply_), "0001");
}

}  // namespace
