// The simulated PLC's protocol core, driven directly: request bytes in, reply bytes out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/oracles.h"
#include "tools/plcsim/control.h"
#include "tools/plcsim/frame_log.h"
#include "tools/plcsim/framer.h"
#include "tools/plcsim/options.h"
#include "tools/plcsim/protocol.h"

namespace plcsim {
namespace {

// The test's own sum check (the shared oracle), written independently of the simulator's.
std::string frame_of(const std::string& head_and_body) {
    return test_support::framed(head_and_body);
}

// Ten bits a character give 10 / 9600 s, or 1,041,666.67 ns, cut to whole nanoseconds.
constexpr std::int64_t kCharTimeNs = 1'041'666;  // 9600 baud, 8N1

// Holds one Plc whose three stations differ in PLC type: station 1 is type 2, station 5 is type 0
// and station 6 is type 1. Tests prepare memory or faults, pass a request through send and inspect
// the outcome and the memory. No process, terminal or real waiting is involved, because delays
// appear as numbers in the outcome's chunks.
class PlcCore : public ::testing::Test {
  protected:
    PlcCore() {
        plc.add_station(1, 2);
        plc.add_station(5, 0);
        plc.add_station(6, 1);
    }
    // The pointer from plc.station is dereferenced directly, so pass only a station the
    // constructor has added.
    Memory& mem(int station) { return plc.station(station)->memory; }
    // Adds a correct sum check and frame end. Tests that need a wrong sum or a broken frame call
    // plc.handle themselves.
    Outcome send(const std::string& head_and_body) {
        return plc.handle(frame_of(head_and_body), kCharTimeNs);
    }
    Plc plc;
};

TEST(PlcFrames, SumCheckAndFramesMatchTheMastersExamples) {
    // The sum covers everything from the opening parenthesis up to and including the ampersand;
    // its low byte is written as two uppercase hex digits.
    EXPECT_EQ(sum_check("(A01DRD0100,02&"), "19");
    EXPECT_EQ(make_frame(1, "DW", "D0100,2,1234,ABCD"), "(A01DWD0100,2,1234,ABCD&1A)\r");
    // The same frame for station 1 adds up to 407, or 0x197. The digit 7 in place of 1 adds 6,
    // which gives 413, or 0x19D.
    EXPECT_EQ(make_frame(7, "ST", ""), "(A07ST&9D)\r");
    EXPECT_EQ(make_frame(0, "ST", ""), frame_of("(A00ST"));
}

TEST(PlcDesignators, FollowThePlcTypeOfTheStation) {
    // Offered for PlcType 0, 1, 2 and 7 (any type other than 0 and 1 behaves like 2).
    struct Case {
        const char* letters;
        bool write;
        bool offered[4];
    };
    // The four flags run parallel to types below. Single-bit letters are offered for writing only,
    // so X and Z are refused for reading by each type; bits are read through their words. Type 1
    // has neither Z nor ZW nor W.
    const Case cases[] = {
        {"XW", false, {true, true, true, true}},    {"YW", false, {true, true, true, true}},
        {"RW", false, {true, true, true, true}},    {"D", false, {true, true, true, true}},
        {"T", false, {true, true, true, true}},     {"C", false, {true, true, true, true}},
        {"SW", false, {false, true, true, true}},   {"ZW", false, {true, false, false, false}},
        {"W", false, {false, false, true, true}},   {"LW", false, {false, false, true, true}},
        {"F", false, {false, false, true, true}},   {"X", true, {true, true, true, true}},
        {"Y", true, {true, true, true, true}},      {"R", true, {true, true, true, true}},
        {"S", true, {false, true, true, true}},     {"Z", true, {true, false, true, true}},
        {"L", true, {false, false, true, true}},    {"X", false, {false, false, false, false}},
        {"Z", false, {false, false, false, false}}, {"DW", true, {false, false, false, false}},
        {"", false, {false, false, false, false}},
    };
    const int types[] = {0, 1, 2, 7};
    for (const auto& c : cases) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(std::string(c.letters) + (c.write ? " write" : " read") + " type " +
                         std::to_string(types[i]));
            EXPECT_EQ(find_designator(c.letters, c.write, types[i]).has_value(), c.offered[i]);
            // Word designators are offered for writes exactly as for reads.
            if (!c.write && c.offered[i]) {
                EXPECT_TRUE(find_designator(c.letters, true, types[i]).has_value());
            }
        }
    }
    // The name on the line depends on the type, W for type 2 and ZW for type 0, but both lead to
    // the same bank.
    EXPECT_EQ(find_designator("W", false, 2)->bank, Bank::Z);
    EXPECT_EQ(find_designator("ZW", false, 0)->bank, Bank::Z);
    // Y and YW share a bank as well; bit_write tells whether the address and the values of a write
    // mean bits or words.
    EXPECT_TRUE(find_designator("Y", true, 0)->bit_write);
    EXPECT_FALSE(find_designator("YW", true, 0)->bit_write);
}

// The words are stored from register first on; request is the text after the DR command, and data
// is the expected digits of the reply.
struct ReadCase {
    int station;
    Bank bank;
    std::size_t first;
    std::vector<std::uint16_t> words;
    std::string request;
    std::string data;
};

TEST_F(PlcCore, ReadsWordAndBitAreasAsFourDigitWords) {
    // Most rows store nonzero words, so a reply from the wrong bank or register would differ.
    // D9998,02 ends exactly on the last default register, 9999. Bank Z is read once as W on type 2
    // and once as ZW on type 0.
    const ReadCase cases[] = {
        {1, Bank::D, 100, {0x1234, 0xABCD}, "D0100,02", "1234ABCD"},
        {1, Bank::D, 0, {0x0001}, "D0000,01", "0001"},
        {1, Bank::D, 9998, {0xFFFF, 0x8000}, "D9998,02", "FFFF8000"},
        {1, Bank::X, 3, {0x00F0}, "XW0003,01", "00F0"},
        {1, Bank::Y, 1, {0x0004, 0x0000, 0x0100}, "YW0001,03", "000400000100"},
        {1, Bank::R, 7, {0xBEEF}, "RW0007,01", "BEEF"},
        {1, Bank::S, 2, {0x0102}, "SW0002,01", "0102"},
        {1, Bank::Z, 4, {0x0A0B}, "W0004,01", "0A0B"},
        {5, Bank::Z, 4, {0x0C0D}, "ZW0004,01", "0C0D"},
        {1, Bank::L, 9, {0x7777}, "LW0009,01", "7777"},
        {1, Bank::F, 250, {0x4321}, "F0250,01", "4321"},
        {6, Bank::D, 10, {0x0010}, "D0010,1", "0010"},  // count without leading zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            ASSERT_TRUE(mem(c.station).set_word(c.bank, c.first + i, c.words[i]));
        }
        char head[16];
        // A read is answered under the same station and command, so one head serves both the
        // request and the expected reply.
        std::snprintf(head, sizeof head, "(A%02dDR", c.station);
        const auto out = send(head + c.request);
        EXPECT_EQ(out.reply, frame_of(std::string(head) + c.data));
        EXPECT_EQ(out.station, c.station);
        EXPECT_EQ(out.tx_note, "");
        // Without faults the reply is a single chunk due at 0 ns, which means at once.
        ASSERT_EQ(out.chunks.size(), 1U);
        EXPECT_EQ(out.chunks[0].at_ns, 0);
        EXPECT_EQ(out.chunks[0].bytes, out.reply);
    }
}

TEST_F(PlcCore, BitsReadBackInsideTheirWord) {
    // Bit 18 of Y is word 1, bit 2.
    ASSERT_TRUE(mem(1).set_bit(Bank::Y, 18, true));
    ASSERT_TRUE(mem(1).set_bit(Bank::Y, 0, true));
    // Word 0 has bit 0 set and reads 0001; word 1 has bit 2 set and reads 0004.
    EXPECT_EQ(send("(A01DRYW0000,02").reply, frame_of("(A01DR00010004"));
}

TEST_F(PlcCore, TimersAndCountersReplyValuesThenStatuses) {
    struct Case {
        Bank bank;
        std::string request;
        std::string data;
    };
    // Timers and counters get the same contents. Register 4 has a value but no status, 5 a status
    // but no value, and 6 has both, so a mix-up of the two parts would show.
    for (Bank b : {Bank::T, Bank::C}) {
        ASSERT_TRUE(mem(1).set_word(b, 4, 0x0064));
        ASSERT_TRUE(mem(1).set_word(b, 6, 0x1000));
        ASSERT_TRUE(mem(1).set_status(b, 5, true));
        ASSERT_TRUE(mem(1).set_status(b, 6, true));
    }
    // Values take four digits and statuses two. T0004,03 gives 0064 0000 1000 and then 00 01 01,
    // with all values ahead of all statuses.
    const Case cases[] = {
        {Bank::T, "T0004,03",
         "006400001000"
         "000101"},
        {Bank::C, "C0004,03",
         "006400001000"
         "000101"},
        {Bank::T, "T0005,01",
         "0000"
         "01"},
        {Bank::C, "C0007,02",
         "00000000"
         "0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(send("(A01DR" + c.request).reply, frame_of("(A01DR" + c.data));
    }
}

TEST_F(PlcCore, WritesWordsAndAnswersStatus) {
    const auto out = send("(A01DWD0100,2,1234,ABCD");
    EXPECT_EQ(out.reply, "(A01ST&97)\r");
    EXPECT_EQ(mem(1).word(Bank::D, 100), 0x1234);
    EXPECT_EQ(mem(1).word(Bank::D, 101), 0xABCD);
    // The register after the last one written stays zero, so the count also limits the write.
    EXPECT_EQ(mem(1).word(Bank::D, 102), 0);

    EXPECT_EQ(send("(A01DWW0003,1,00FF").reply, frame_of("(A01ST"));
    EXPECT_EQ(mem(1).word(Bank::Z, 3), 0x00FF);
    EXPECT_EQ(send("(A05DWZW0003,1,0F00").reply, frame_of("(A05ST"));
    EXPECT_EQ(mem(5).word(Bank::Z, 3), 0x0F00);
}

TEST_F(PlcCore, WritesSingleBits) {
    struct Case {
        std::string request;
        std::size_t first_bit;
        std::vector<bool> bits;
    };
    // In a bit address the last digit is a hexadecimal bit number and the digits before it are the
    // decimal word. 0012 is word 1, bit 2, or bit 18 overall; 000F is bit 15; 1234 is word 123,
    // bit 4; 998F is word 998, bit 15.
    const Case cases[] = {
        {"(A01DWY0012,2,0001,0001", 18, {true, true}},
        {"(A01DWX000F,2,0001,0001", 15, {true, true}},  // crosses into word 1
        {"(A01DWR0000,1,0001", 0, {true}},
        {"(A01DWL1234,1,0001", 123 * 16 + 4, {true}},
        {"(A01DWS998F,1,0001", 998 * 16 + 15, {true}},
        {"(A05DWZ0015,1,0001", 21, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto out = send(c.request);
        EXPECT_EQ(out.reply, frame_of(c.request.substr(0, 4) + "ST"));
        const int st = c.request[3] - '0';
        // Character 6 is the bit letter that follows the command, as in (A01DWY. The type has to
        // match the fixture: 0 for station 5 and 2 for station 1.
        const Bank bank = find_designator(c.request.substr(6, 1), true, st == 5 ? 0 : 2)->bank;
        for (std::size_t i = 0; i < c.bits.size(); ++i) {
            EXPECT_EQ(mem(st).bit(bank, c.first_bit + i), c.bits[i]);
        }
        // Neighbours stay clear.
        EXPECT_EQ(mem(st).bit(bank, c.first_bit + c.bits.size()), false);
    }
    // Clearing one of two set bits leaves the other.
    EXPECT_EQ(send("(A01DWY0012,1,0000").reply, frame_of("(A01ST"));
    // The first case set bits 2 and 3 of word 1, which makes 000C. Clearing bit 2 leaves 0008.
    EXPECT_EQ(mem(1).word(Bank::Y, 1), 0x0008);
}

TEST_F(PlcCore, TimerAndCounterWritesWithZeroFieldsSetValuesWithoutSetStatus) {
    for (const char* letter : {"T", "C"}) {
        SCOPED_TRACE(letter);
        const Bank bank = std::string(letter) == "T" ? Bank::T : Bank::C;
        // The form of the body decides what is written: a value followed by a 00 field changes the
        // value and leaves the status alone.
        EXPECT_EQ(send(std::string("(A01DW") + letter + "0005,1,0064,00").reply,
                  frame_of("(A01ST"));
        EXPECT_EQ(mem(1).word(bank, 5), 0x0064);
        EXPECT_EQ(mem(1).status(bank, 5), false);

        // A single field without the zeros writes the status instead, 0001 to set and 0000 to
        // clear, and keeps the stored value.
        EXPECT_EQ(send(std::string("(A01DW") + letter + "0005,1,0001").reply, frame_of("(A01ST"));
        EXPECT_EQ(mem(1).status(bank, 5), true);
        EXPECT_EQ(mem(1).word(bank, 5), 0x0064);

        // For two registers both values come first, followed by one 00 field for each of them.
        EXPECT_EQ(send(std::string("(A01DW") + letter + "0007,2,0001,0002,00,00").reply,
                  frame_of("(A01ST"));
        EXPECT_EQ(mem(1).word(bank, 7), 1);
        EXPECT_EQ(mem(1).word(bank, 8), 2);

        EXPECT_EQ(send(std::string("(A01DW") + letter + "0005,1,0000").reply, frame_of("(A01ST"));
        EXPECT_EQ(mem(1).status(bank, 5), false);
    }
}

struct ErrorCase {
    std::string frame;  // complete frame, sum check included
    ErrorKind kind;
};

TEST_F(PlcCore, RefusesWhatItCannotServeWithTheErrorReplyOfTheKind) {
    // With 200 registers, 199 is the last valid address. Registers 198 and 199 are read around
    // each case, so a refused write to 199 that still stored something would be noticed.
    ASSERT_TRUE(mem(1).resize(Bank::D, 200));
    // Each frame is meant to fail for one reason, and the range cases sit on the edges. D0199,02
    // starts inside and ends one register past the limit. X999F,2 starts on the last bit, 999 * 16
    // + 15, and its second bit has no register. X10000 is word 1000, bit 0, the first bit beyond
    // the default range.
    const ErrorCase cases[] = {
        // Sum check: wrong, lowercase.
        {"(A01DRD0100,02&18)\r", ErrorKind::Sum},
        {"(A01DWD0100,2,1234,ABCD&1a)\r", ErrorKind::Sum},
        // Command field.
        {frame_of("(A01XXD0100,01"), ErrorKind::Command},
        {frame_of("(A01drD0100,01"), ErrorKind::Command},
        {frame_of("(A01ST"), ErrorKind::Command},
        // Frame shape.
        {"(A01DRD0100,01)\r", ErrorKind::Format},
        {"(A01DR&33\r", ErrorKind::Format},
        // Designators unknown or not offered by the PlcType.
        {frame_of("(A01DRQ0001,01"), ErrorKind::Designator},
        {frame_of("(A01DR0001,01"), ErrorKind::Designator},
        {frame_of("(A01DRX0001,01"), ErrorKind::Designator},  // bits are read as words
        {frame_of("(A01DRZW0001,01"), ErrorKind::Designator},
        {frame_of("(A05DRW0001,01"), ErrorKind::Designator},
        {frame_of("(A05DRSW0001,01"), ErrorKind::Designator},
        {frame_of("(A05DWS0001,1,0001"), ErrorKind::Designator},
        {frame_of("(A05DRLW0001,01"), ErrorKind::Designator},
        {frame_of("(A05DRF0001,01"), ErrorKind::Designator},
        {frame_of("(A06DWZ0001,1,0001"), ErrorKind::Designator},
        {frame_of("(A06DRW0001,01"), ErrorKind::Designator},
        {frame_of("(A06DWL0001,1,0001"), ErrorKind::Designator},
        // Bodies of the wrong shape.
        {frame_of("(A01DRD0100"), ErrorKind::Format},
        {frame_of("(A01DRD0100,00"), ErrorKind::Format},
        {frame_of("(A01DRD0100,02,03"), ErrorKind::Format},
        {frame_of("(A01DRD01A0,02"), ErrorKind::Format},
        {frame_of("(A01DWD0100,2,1234"), ErrorKind::Format},
        {frame_of("(A01DWD0100,1,abcd"), ErrorKind::Format},
        {frame_of("(A01DWD0100,1,12345"), ErrorKind::Format},
        {frame_of("(A01DWD0100,0"), ErrorKind::Format},
        {frame_of("(A01DWY0012,1,0002"), ErrorKind::Format},
        {frame_of("(A01DWY0,1,0001"), ErrorKind::Format},
        {frame_of("(A01DWY001a,1,0001"), ErrorKind::Format},
        {frame_of("(A01DWT0005,1,0002"), ErrorKind::Format},
        {frame_of("(A01DWT0005,1,0064,0"), ErrorKind::Format},
        {frame_of("(A01DWT0005,1,0064,00,00"), ErrorKind::Format},
        // Registers outside the configured ranges (D 200, others by default).
        {frame_of("(A01DRD0199,02"), ErrorKind::Range},
        {frame_of("(A01DRD0200,01"), ErrorKind::Range},
        {frame_of("(A01DWD0199,2,0001,0002"), ErrorKind::Range},
        {frame_of("(A01DRT1000,01"), ErrorKind::Range},
        {frame_of("(A01DWC1000,1,0001"), ErrorKind::Range},
        {frame_of("(A01DRXW0999,02"), ErrorKind::Range},
        {frame_of("(A01DWX999F,2,0001,0001"), ErrorKind::Range},
        {frame_of("(A01DWX10000,1,0001"), ErrorKind::Range},
        {frame_of("(A01DRD65535,01"), ErrorKind::Range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(escape_bytes(c.frame));
        // The station comes from the frame, because an error reply carries the number of the
        // station that was asked.
        const int st = (c.frame[2] - '0') * 10 + (c.frame[3] - '0');
        const auto before = send("(A01DRD0198,02").reply;
        const auto out = plc.handle(c.frame, kCharTimeNs);
        // The default codes follow the order of the enum, starting at 0001 for value 0;
        // Designator, with value 3, gives 0004. A new kind inserted in the middle would shift the
        // codes behind it.
        const auto code = std::string("000") + static_cast<char>('1' + static_cast<int>(c.kind));
        char head[16];
        std::snprintf(head, sizeof head, "(A%02dCE", st);
        EXPECT_EQ(out.reply, frame_of(head + code));
        EXPECT_EQ(out.tx_note, std::string("error=") + error_kind_name(c.kind));
        // A refused write changes nothing.
        EXPECT_EQ(send("(A01DRD0198,02").reply, before);
        // These are the registers the refused timer and bit writes aim at: timer 5, and word 1 of
        // Y, which contains bit address 0012.
        EXPECT_EQ(mem(1).word(Bank::T, 5), 0);
        EXPECT_EQ(mem(1).status(Bank::T, 5), false);
        EXPECT_EQ(mem(1).word(Bank::Y, 1), 0);
    }
}

TEST_F(PlcCore, ErrorReplyCommandFieldAndCodesAreSettable) {
    // The reply settings belong to one station and take effect with its next request.
    Station& st = *plc.station(1);
    st.error_command = "DW";
    st.error_codes[static_cast<std::size_t>(ErrorKind::Range)] = "0105";
    // A code is sent as text and not read as a number, so letters beyond F go out unchanged.
    st.error_codes[static_cast<std::size_t>(ErrorKind::Designator)] = "X9Z9";
    EXPECT_EQ(send("(A01DRD9999,09").reply, frame_of("(A01DW0105"));
    EXPECT_EQ(send("(A01DRQ0000,01").reply, frame_of("(A01DWX9Z9"));
    // Other stations keep their defaults.
    EXPECT_EQ(send("(A05DRQ0000,01").reply, frame_of("(A05CE0004"));
}

TEST_F(PlcCore, RequestsNotAddressedToAServedStationGetNoReply) {
    struct Case {
        std::string frame;
        int station;
        const char* note;
    };
    // The station is the two characters after the A. (A1DR has a D in second place and gives none,
    // reported as -1, while (A100 is read as station 10 and leaves the last 0 to the rest of the
    // frame.
    const Case cases[] = {
        {frame_of("(A07DRD0100,01"), 7, "not-served"},
        {frame_of("(B01DRD0100,01"), -1, "unaddressed"},
        {frame_of("(A1DRD0100,01"), -1, "unaddressed"},
        {"(A", -1, "unaddressed"},
        {frame_of("(A100DRD0100,01"), 10, "not-served"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(escape_bytes(c.frame));
        const auto out = plc.handle(c.frame, kCharTimeNs);
        EXPECT_EQ(out.reply, "");
        EXPECT_TRUE(out.chunks.empty());
        EXPECT_EQ(out.station, c.station);
        EXPECT_EQ(out.rx_note, c.note);
    }
}

TEST_F(PlcCore, NoReplyFaultIgnoresTheRequestEntirely) {
    plc.station(1)->faults.no_reply = true;
    const auto out = send("(A01DWD0100,1,1234");
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_EQ(out.rx_note, "noreply");
    // The write was not carried out either: the fault stands for a request that was never heard,
    // not for a lost reply.
    EXPECT_EQ(mem(1).word(Bank::D, 100), 0);
    // Other stations still answer.
    EXPECT_EQ(send("(A05DRD0100,01").reply, frame_of("(A05DR0000"));
}

TEST_F(PlcCore, ErrorFaultRefusesEveryRequest) {
    plc.station(1)->faults.error = true;
    const auto out = send("(A01DWD0100,1,1234");
    EXPECT_EQ(out.reply, frame_of("(A01CE0006"));
    EXPECT_EQ(out.tx_note, "error=fault");
    // Unlike a wrong sum, this fault refuses the request before it can change memory.
    EXPECT_EQ(mem(1).word(Bank::D, 100), 0);
}

TEST_F(PlcCore, BadSumFaultSendsASumOneHigherAndStillExecutes) {
    plc.station(1)->faults.bad_sum = true;
    const auto out = send("(A01DWD0100,1,1234");
    EXPECT_EQ(out.reply, "(A01ST&98)\r");  // the right sum is 97
    EXPECT_EQ(out.tx_note, "badsum");
    EXPECT_EQ(mem(1).word(Bank::D, 100), 0x1234);
    // The sum wraps at 8 bits: "(A01-----.&" adds up to 0x1FF, so the right sum is FF and the
    // wrong one 00.
    plc.station(1)->error_command = "--";
    plc.station(1)->error_codes[static_cast<std::size_t>(ErrorKind::Sum)] = "---.";
    // The characters of (A01DR& add up to 0x186, so the sum 00 is wrong and draws the error reply
    // prepared above. The fault therefore applies to error replies as well as to normal ones.
    EXPECT_EQ(plc.handle("(A01DR&00)\r", kCharTimeNs).reply, "(A01-----.&00)\r");
}

TEST_F(PlcCore, NoiseNeverHoldsAnOpeningParenthesisOrCarriageReturn) {
    plc.station(1)->faults.noise = 64;
    std::set<unsigned char> seen;
    for (int i = 0; i < 300; ++i) {
        const auto out = send("(A01DRD0100,01");
        // reply holds the frame alone; line_bytes joins all that goes out on the line, including
        // the noise in front.
        const auto bytes = out.line_bytes();
        ASSERT_EQ(bytes.size(), 64 + out.reply.size());
        ASSERT_EQ(bytes.substr(64), out.reply);
        const auto noise = bytes.substr(0, 64);
        ASSERT_EQ(noise.find('('), std::string::npos);
        ASSERT_EQ(noise.find('\r'), std::string::npos);
        seen.insert(noise.begin(), noise.end());
    }
    // Every other byte value turns up in that many draws: the noise is not a tame subset.
    EXPECT_EQ(seen.size(), 254U);
    EXPECT_EQ(send("(A01DRD0100,01").tx_note, "noise=64");
}

TEST_F(PlcCore, LateSplitAndPacedRepliesCarryTheirTimes) {
    // This refers to the station's live settings, so each assignment below applies to the next
    // request without a further call.
    Faults& f = plc.station(1)->faults;
    const std::string reply = frame_of("(A01DR0000");  // 15 bytes

    f.late_ms = 250;
    auto out = send("(A01DRD0100,01");
    ASSERT_EQ(out.chunks.size(), 1U);
    EXPECT_EQ(out.chunks[0].at_ns, 250'000'000);
    EXPECT_EQ(out.tx_note, "late=250");

    f.split_pieces = 4;
    f.split_pause_ms = 30;
    out = send("(A01DRD0100,01");
    ASSERT_EQ(out.chunks.size(), 4U);
    EXPECT_EQ(out.line_bytes(), reply);
    // 15 bytes in four pieces: the first three take 4 bytes and the last takes the remaining 3.
    const std::size_t sizes[] = {4, 4, 4, 3};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out.chunks[i].bytes.size(), sizes[i]);
        // The delay holds back the first piece and every later one adds a pause, so the pieces are
        // due at 250, 280, 310 and 340 ms.
        EXPECT_EQ(out.chunks[i].at_ns, 250'000'000 + static_cast<std::int64_t>(i) * 30'000'000);
    }
    EXPECT_EQ(out.tx_note, "late=250,split=4/30");

    // More pieces than bytes: one byte each.
    f = Faults{};
    f.split_pieces = 100;
    out = send("(A01DRD0100,01");
    EXPECT_EQ(out.chunks.size(), reply.size());

    f = Faults{};
    f.pace = true;
    out = send("(A01DRD0100,01");
    ASSERT_EQ(out.chunks.size(), reply.size());
    for (std::size_t i = 0; i < out.chunks.size(); ++i) {
        EXPECT_EQ(out.chunks[i].bytes, reply.substr(i, 1));
        // A byte is due when its own character time has passed, as if it had just been received in
        // full. The first is therefore due at 1,041,666 ns and not at 0, the fifteenth at
        // 15,624,990 ns.
        EXPECT_EQ(out.chunks[i].at_ns, static_cast<std::int64_t>(i + 1) * kCharTimeNs);
    }
    EXPECT_EQ(out.tx_note, "pace");
}

TEST_F(PlcCore, FaultsWithACountSwitchOffAfterThatManyRequests) {
    Faults& f = plc.station(1)->faults;
    f.no_reply = true;
    // Counts the requests the faults still apply to, unanswered ones included. When it reaches 0
    // all faults of the station are cleared. A count of 0 set beforehand means no limit, which is
    // how the other tests keep a fault on over many requests.
    f.remaining = 2;
    EXPECT_TRUE(send("(A01DRD0100,01").chunks.empty());
    EXPECT_TRUE(send("(A01DRD0100,01").chunks.empty());
    EXPECT_EQ(send("(A01DRD0100,01").reply, frame_of("(A01DR0000"));
    EXPECT_FALSE(f.any());
    EXPECT_EQ(f.remaining, 0U);
    // Requests to other stations do not count.
    f.no_reply = true;
    f.remaining = 1;
    EXPECT_FALSE(send("(A05DRD0100,01").chunks.empty());
    EXPECT_TRUE(send("(A01DRD0100,01").chunks.empty());
    EXPECT_FALSE(send("(A01DRD0100,01").chunks.empty());
}

TEST(PlcFramer, CutsFramesAndReportsEverythingElse) {
    // The argument is the longest frame accepted, in bytes. One framer serves the whole test, so
    // bytes left over from a feed are carried into the next.
    Framer framer(32);
    // The explicit length is needed because a string built from the bare literal would end at the
    // zero byte.
    auto events = framer.feed(std::string("ab\x00(A01DR", 9));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, RxEvent::Kind::Discarded);
    EXPECT_EQ(events[0].reason, "noise");
    EXPECT_EQ(events[0].bytes, std::string("ab\x00", 3));
    EXPECT_EQ(framer.pending(), "(A01DR");

    // Completes the frame begun in the previous feed. The sum xx is no hex number and the frame
    // still passes, since the framer looks only for its start and its end.
    events = framer.feed("D0100,01&xx)\r\rz");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].kind, RxEvent::Kind::Frame);
    EXPECT_EQ(events[0].bytes, "(A01DRD0100,01&xx)\r");
    // A CR outside a frame ends nothing; it is collected with the z behind it into one noise
    // event.
    EXPECT_EQ(events[1].bytes, "\rz");
    EXPECT_EQ(events[1].reason, "noise");

    // A new "(" restarts the frame; the cut one is reported.
    events = framer.feed("(A01DR(A02DR&00)\r");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].reason, "restarted");
    EXPECT_EQ(events[0].bytes, "(A01DR");
    EXPECT_EQ(events[1].bytes, "(A02DR&00)\r");

    // No CR within the longest frame.
    events = framer.feed("(" + std::string(40, 'D'));
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].reason, "overlong");
    EXPECT_EQ(events[0].bytes.size(), 32U);
    EXPECT_EQ(events[1].reason, "noise");
    EXPECT_EQ(events[1].bytes, std::string(9, 'D'));
}

TEST(PlcLog, EscapesEverythingButPrintableAscii) {
    EXPECT_EQ(escape_bytes("(A01ST&97)\r"), "(A01ST&97)\\r");
    // The length of 8 keeps the zero byte inside the string. Space and backslash are escaped
    // although printable, which keeps the field free of blanks and every backslash the start of an
    // escape.
    EXPECT_EQ(escape_bytes(std::string("a b\\\x00\x7F\xFF\n", 8)),
              "a\\x20b\\x5C\\x00\\x7F\\xFF\\x0A");
    // The time is cut and not rounded: 12.345678901 s is printed as 12.345678.
    EXPECT_EQ(format_log_line(12'345'678'901, "tx", 3, "(A03ST&99)\r", "late=5"),
              "12.345678 tx 03 (A03ST&99)\\r late=5");
    // A station of -1 is printed as two dashes, and an empty note leaves no trailing blank.
    EXPECT_EQ(format_log_line(5'000, "rx", -1, "xy", ""), "0.000005 rx -- xy");
}

// Runs control commands as text lines against a Plc of its own, with station 1 of type 2 and
// station 2 of type 0. The tests can look at that same Plc, so they check both the answer and its
// effect on the stations.
class PlcControl : public ::testing::Test {
  protected:
    PlcControl() {
        plc.add_station(1, 2);
        plc.add_station(2, 0);
    }
    // Returns only the text of the answer; tests that need the quit flag call execute themselves.
    std::string run(const std::string& line) { return control.execute(line).reply; }
    Plc plc;
    Stats stats;
    // Stays behind plc and stats, because members are initialized in the order of their
    // declaration and this one is built from both.
    Control control{plc, stats};
};

TEST_F(PlcControl, SetsAndGetsWordsBitsAndStatuses) {
    // Values are hexadecimal, in either case and with one to four digits; they come back as four
    // uppercase digits, so 7 becomes 0007.
    EXPECT_EQ(run("set 1 D 100 1234 abcd 7"), "ok");
    EXPECT_EQ(run("get 1 D 100 3"), "ok 1234 ABCD 0007");
    EXPECT_EQ(run("get 01 d 101"), "ok ABCD");
    EXPECT_EQ(run("set 1 Y 18 1 1"), "ok");
    // Bits 18 and 19 are bits 2 and 3 of word 1: 4 + 8 is C.
    EXPECT_EQ(run("get 1 YW 1"), "ok 000C");
    EXPECT_EQ(run("get 1 Y 17 3"), "ok 0 1 1");
    EXPECT_EQ(run("set 1 W 2 00FF"), "ok");
    // Control accepts both names of the bank whatever the station's type, whereas a request on the
    // line gets only the one its type offers.
    EXPECT_EQ(run("get 1 ZW 2"), "ok 00FF");
    EXPECT_EQ(run("set 1 T 5 0064"), "ok");
    EXPECT_EQ(run("set 1 TS 5 1"), "ok");
    EXPECT_EQ(run("get 1 TS 4 2"), "ok 0 1");
    EXPECT_EQ(plc.handle(frame_of("(A01DRT0005,01"), 0).reply, frame_of("(A01DR006401"));
    EXPECT_EQ(run("set 1 CS 0 1"), "ok");
    EXPECT_EQ(plc.station(1)->memory.status(Bank::C, 0), true);
    // The same counter on the other station is unchanged, so stations do not share memory.
    EXPECT_EQ(plc.station(2)->memory.status(Bank::C, 0), false);
}

TEST_F(PlcControl, AnswersEveryBadCommandWithOneErrorLine) {
    // Each line has one thing wrong. In "set 1 D 9999 1 2" the second value would need register
    // 10000. "get 1 D 0 1001" stays inside D and fails on its count. An error command with a
    // parenthesis or an error code with a CR is refused, as those characters mark the start and
    // the end of a frame.
    const char* bad[] = {
        "",
        "frobnicate",
        "set 1 D 100",
        "set 3 D 100 1",
        "set 1 Q 100 1",
        "set 1 D 9999 1 2",
        "set 1 D 100 12345",
        "set 1 D 100 xyz",
        "set 1 X 0 2",
        "get 1 D",
        "get 1 D 10000",
        "get 1 D 0 0",
        "get 1 D 0 1001",
        "get 100 D 0",
        "station 100 2",
        "station 1",
        "range 1 D 65537",
        "fault 1 late",
        "fault 1 late -1",
        "fault 1 noreply maybe",
        "fault 1 split 3",
        "fault 1 wobble on",
        "fault 9 pace on",
        "faults 9",
        "errcmd 1 C",
        "errcmd 1 C(",
        "errcode 1 range 12345",
        "errcode 1 range 1\r34",
        "errcode 1 bogus 0001",
        "load /nonexistent/image",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        const auto result = control.execute(line);
        EXPECT_EQ(result.reply.rfind("error: ", 0), 0U) << result.reply;
        // Whoever drives the channel reads one line per command, so a second line would be taken
        // for the answer to the next command.
        EXPECT_EQ(result.reply.find('\n'), std::string::npos);
        EXPECT_FALSE(result.quit);
    }
    // A write that does not fit changes nothing, not even its first register.
    EXPECT_EQ(plc.station(1)->memory.word(Bank::D, 9999), 0);
}

TEST_F(PlcControl, SwitchesFaultsAndErrorSettings) {
    // The answer lists all settings, while a command changes only the one it names: late=200 is
    // still there after split has been set.
    EXPECT_EQ(run("fault 1 late 200"),
              "ok noreply=off late=200 badsum=off error=off noise=0 split=0/0 pace=off for=0");
    EXPECT_EQ(run("fault 1 split 3 20"),
              "ok noreply=off late=200 badsum=off error=off noise=0 split=3/20 pace=off for=0");
    // The star reaches each station, and the answer is then a plain ok without a list of settings.
    EXPECT_EQ(run("fault * noreply on"), "ok");
    EXPECT_EQ(run("faults 2"),
              "ok noreply=on late=0 badsum=off error=off noise=0 split=0/0 pace=off for=0");
    EXPECT_EQ(run("fault 1 none"),
              "ok noreply=off late=0 badsum=off error=off noise=0 split=0/0 pace=off for=0");
    EXPECT_EQ(run("fault 1 badsum on"),
              "ok noreply=off late=0 badsum=on error=off noise=0 split=0/0 pace=off for=0");
    // Sets only the number of requests; the bad sum switched on before stays on.
    EXPECT_EQ(run("fault 1 for 3"),
              "ok noreply=off late=0 badsum=on error=off noise=0 split=0/0 pace=off for=3");
    EXPECT_TRUE(plc.station(2)->faults.no_reply);

    EXPECT_EQ(run("errcmd 1"), "ok CE");
    EXPECT_EQ(run("errcmd 1 DW"), "ok DW");
    // Without a value the command reports the current setting and changes nothing.
    EXPECT_EQ(run("errcode 1 range"), "ok 0005");
    EXPECT_EQ(run("errcode * range 0A0B"), "ok");
    EXPECT_EQ(run("errcode 2 range"), "ok 0A0B");
    EXPECT_EQ(plc.station(1)->error_codes[static_cast<std::size_t>(ErrorKind::Range)], "0A0B");
    EXPECT_EQ(plc.station(2)->error_command, "CE");

    EXPECT_EQ(run("station 7 0"), "ok station 07 type 0");
    // Station 2 exists already, so this changes its type from 0 to 3, while the line before adds a
    // new station 7.
    EXPECT_EQ(run("station 2 3"), "ok station 02 type 3");
    EXPECT_EQ(run("stations"), "ok 01:2 02:3 07:0");
    // Ranges count registers, so for a bit area the answer names the word form, here 1000 words of
    // 16 bits.
    EXPECT_EQ(run("range 1 X"), "ok XW 1000");
    EXPECT_EQ(run("range 1 d 50"), "ok D 50");
    EXPECT_EQ(run("ping"), "ok");
    // A comment gets an answer too, which keeps lines sent and answers read in step.
    EXPECT_EQ(run("# a comment"), "ok");
    const auto quit = control.execute("quit");
    EXPECT_EQ(quit.reply, "ok bye");
    EXPECT_TRUE(quit.quit);
}

TEST_F(PlcControl, ShrinkingARangeKeepsTheRegistersBeyondIt) {
    EXPECT_EQ(run("set 1 D 150 4242"), "ok");
    // The range only limits access. Register 150 can no longer be read, but its value stays stored
    // and is back once the range includes it again.
    EXPECT_EQ(run("range 1 D 100"), "ok D 100");
    EXPECT_EQ(run("get 1 D 150").rfind("error: ", 0), 0U);
    EXPECT_EQ(run("range 1 D 200"), "ok D 200");
    EXPECT_EQ(run("get 1 D 150"), "ok 4242");
}

// Adds a scratch file to the control fixture. Its name holds the process id and the test name, so
// tests running at the same time do not share it.
class PlcImage : public PlcControl {
  protected:
    void SetUp() override {
        dir = ::testing::TempDir();
        path = dir + "plcsim_image_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    }
    void TearDown() override { std::remove(path.c_str()); }
    // Replaces the whole file on each call. The temporary stream closes at the end of the
    // statement, so the text is on disk before load_image opens it.
    void write(const std::string& text) { std::ofstream(path) << text; }
    std::string dir;
    std::string path;
};

TEST_F(PlcImage, LoadsRegistersAndReportsTheFirstBadLine) {
    // Mixes in a full-line comment, a comment after values, a blank line and station numbers with
    // and without a leading zero. Bit 18 of X is bit 2 of word 1, which reads 0004 below.
    write("# plant image\n01 D 100 1234 ABCD   # two words\n\n2 X 18 1\n1 TS 3 1\n");
    EXPECT_EQ(load_image(plc, path), "");
    EXPECT_EQ(run("get 1 D 100 2"), "ok 1234 ABCD");
    EXPECT_EQ(run("get 2 XW 1"), "ok 0004");
    EXPECT_EQ(run("get 1 TS 3"), "ok 1");

    write("1 D 5 0001\n1 D 6\n1 D 7 0002\n");
    // An empty result means success; a failure names the file, the line counted from 1 and the
    // reason. The third line is fine, and only the first bad one is reported.
    EXPECT_EQ(load_image(plc, path), path + ":2: expected STATION MEMORY ADDRESS VALUE...");
    write("1 D 5 0001\n9 D 6 1\n");
    // An image fills stations that exist and does not create them, so they have to be added before
    // loading.
    EXPECT_EQ(load_image(plc, path), path + ":2: station 9 is not served");
}

TEST_F(PlcImage, SavedImageLoadsBackIdentically) {
    // The zero between 3 and 5 must survive as well, since a value shifted into its place would be
    // found by the comparison below.
    EXPECT_EQ(run("set 1 D 0 1 2 3 0 5"), "ok");
    EXPECT_EQ(run("set 1 D 9999 FFFF"), "ok");
    // Type 0 does not offer L on the line, but control can still set it and the image has to carry
    // it.
    EXPECT_EQ(run("set 2 L 33 1"), "ok");
    // Counter 7 gets a value without a status and counter 8 a status without a value, so each has
    // to be saved on its own.
    EXPECT_EQ(run("set 2 C 7 0010"), "ok");
    EXPECT_EQ(run("set 2 CS 8 1"), "ok");
    EXPECT_EQ(run("set 1 D 20 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"), "ok");
    EXPECT_EQ(save_image(plc, path), "");

    Plc copy;
    copy.add_station(1, 2);
    copy.add_station(2, 0);
    EXPECT_EQ(load_image(copy, path), "");
    for (int st : {1, 2}) {
        for (std::size_t b = 0; b < kBankCount; ++b) {
            const auto bank = static_cast<Bank>(b);
            const auto& a = plc.station(st)->memory;
            const auto& c = copy.station(st)->memory;
            // Compares all registers and not just those set above, so a value loaded into the
            // wrong place fails too.
            for (std::size_t r = 0; r < a.size(bank); ++r) {
                ASSERT_EQ(a.word(bank, r), c.word(bank, r)) << st << " " << bank_letter(bank) << r;
                ASSERT_EQ(a.status(bank, r), c.status(bank, r));
            }
        }
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Bit areas are saved as words: bit 33 is word 2, bit 1, which gives 0002.
    EXPECT_NE(text.str().find("02 LW 2 0002\n"), std::string::npos) << text.str();
}

TEST(PlcOptions, ParsesEveryOption) {
    Options o;
    // A value may follow an equals sign or stand as the next argument; both forms are mixed here.
    ASSERT_EQ(parse_options({"--device", "/dev/ttyS1", "--baud=19200", "--line", "7E2", "--station",
                             "3:0", "--station=12", "--range", "D=500", "--range=xw=10", "--image",
                             "img", "--log=log", "--seed", "7", "--no-control"},
                            o),
              "");
    EXPECT_EQ(o.device, "/dev/ttyS1");
    EXPECT_EQ(o.line.baud, 19200U);
    // 7E2 has one start bit, seven data bits, a parity bit and two stop bits, which makes 11.
    EXPECT_EQ(o.line.bits_per_char(), 11);
    // A station given without a type gets type 2.
    EXPECT_EQ(o.stations, (std::vector<std::pair<int, int>>{{3, 0}, {12, 2}}));
    EXPECT_EQ(o.ranges.size(), 2U);
    EXPECT_EQ(o.ranges[1].first, Bank::X);
    EXPECT_EQ(o.image, "img");
    EXPECT_EQ(o.log, "log");
    EXPECT_EQ(o.seed, 7U);
    EXPECT_FALSE(o.control);

    Options d;
    ASSERT_EQ(parse_options({}, d), "");
    // Without any station option there is one station, number 1 of type 2.
    EXPECT_EQ(d.stations, (std::vector<std::pair<int, int>>{{1, 2}}));
    EXPECT_EQ(d.line.char_time_ns(), 1'041'666);
}

TEST(PlcOptions, RefusesBadOptionsWithOneLine) {
    // Covers unknown names, missing or empty values, values outside the accepted set such as 9601
    // baud, a value given to a switch that takes none, and stray arguments.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"-x"},
        {"--baud"},
        {"--baud", "9601"},
        {"--baud", "abc"},
        {"--line=8X1"},
        {"--line", "9N1"},
        {"--line", "8N3"},
        {"--station", "100"},
        {"--station", "1:x"},
        {"--range", "D"},
        {"--range", "Q=5"},
        {"--range", "D=65537"},
        {"--log="},
        {"--log=", "file"},  // not the next argument as the value
        {"--log", ""},
        {"--station", "3", "12"},  // one value per --station
        {"--seed", "-1"},
        {"--no-control=1"},
        {"positional"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0]);
        Options o;
        // Empty text means accepted, so any text is a refusal. It has to fit on one line, because
        // the program prints it as its single error line.
        const auto message = parse_options(args, o);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
}

TEST(PlcOptions, HelpDocumentsEveryOptionAndCommand) {
    const auto help = usage_text();
    // Each entry only has to occur somewhere in the text. A new option or command is not covered
    // until it is added to this list.
    for (const char* word :
         {"--device", "--baud",         "--line",       "--station", "--range", "--image",
          "--log",    "--seed",         "--no-control", "--help",    "help",    "ping",
          "stations", "station N TYPE", "set N",        "get N",     "range N", "fault N none",
          "noreply",  "late",           "badsum",       "error on",  "noise",   "split",
          "pace",     "for COUNT",      "faults N",     "errcmd",    "errcode", "load",
          "save",     "stats",          "quit",         "SIGTERM"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace plcsim
