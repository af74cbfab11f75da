// The example producer's access-unit splitter and test frames, on streams
// built here byte by byte: where units begin and end, which are key
// frames, that any chunking of the input gives the same units, and that
// bad or truncated input is refused with its position.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "annexb.h"
#include "example_util.h"
#include "test_pattern.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exp-Golomb writer for slice headers.
struct BitWriter {
    // The bits written so far, highest bit of each byte first; the unused low bits of the last
    // byte are zero.
    Bytes out;
    // Bits already taken in the last byte of out. It starts at 8, meaning full, so that the first
    // bit() opens a byte although out is still empty.
    int used = 8;
    void bit(int b) {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        if (b) out.back() |= static_cast<uint8_t>(0x80 >> used);
        used++;
    }
    // Writes v + 1 in binary, preceded by as many zero bits as follow its leading one: 0 becomes
    // 1, and 7 becomes 8, written 0001000. The sum is taken in 64 bits so that the largest v does
    // not wrap to 0.
    void ue(uint32_t v) {
        uint64_t x = static_cast<uint64_t>(v) + 1;
        int n = 0;
        while ((x >> n) > 1) n++;
        for (int i = 0; i < n; i++) bit(0);
        for (int i = n; i >= 0; i--) bit(static_cast<int>((x >> i) & 1));
    }
};

const Bytes kStart = {0, 0, 0, 1};
const Bytes kShortStart = {0, 0, 1};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// NAL units with their 4-byte start code.
Bytes aud() { return cat({kStart, {0x09, 0xF0}}); }
Bytes sps() { return cat({kStart, {0x67, 0x42, 0x00, 0x1E, 0xAB}}); }
Bytes pps() { return cat({kStart, {0x68, 0xCE, 0x38, 0x80}}); }
Bytes sei() { return cat({kStart, {0x06, 0x05, 0x01, 0xFF, 0x80}}); }
// One slice NAL unit with a minimal header: first_mb, slice type, parameter set 0. slice(true, 0)
// packs the bits 1, 0001000, 1, 1 into 88 C0 after the header byte 65. No emulation prevention is
// applied, so a caller whose header contains 00 00 01 has to escape it.
Bytes slice(bool idr, uint32_t first_mb, uint32_t slice_type = 99, const Bytes &prefix = kStart) {
    BitWriter w;
    w.ue(first_mb);
    // 99 is never written: it asks for the type that suits the NAL unit, 7 (intra) for an IDR
    // slice and 5 (P) for the rest. Passing a type explicitly makes mismatched or invalid slices.
    w.ue(slice_type == 99 ? (idr ? 7 : 5) : slice_type);
    w.ue(0);
    w.bit(1);  // some slice data, ending in the stop bit
    Bytes nal = {static_cast<uint8_t>(idr ? 0x65 : 0x41)};
    nal.insert(nal.end(), w.out.begin(), w.out.end());
    // The first byte keeps header zeros from running into this tail, and the last is not zero, so
    // zero bytes appended after a slice can be told from its own data.
    nal.insert(nal.end(), {0xAA, 0x55, 0x01, 0x80});
    return cat({prefix, nal});
}

// A copy of one unit, because the results are examined after the splitter has been freed.
struct Unit {
    Bytes data;
    uint64_t offset;
    int key;
};

// Everything a run produced: the units in order, the number left out, and the latest message,
// which a refusal overwrites.
struct Result {
    std::vector<Unit> units;
    int skipped = 0;
    bool bad = false;
    std::string message;
};

// Splits input fed in chunks of the given size (0: all at once).
Result split(const Bytes &input, size_t chunk = 0, size_t max_unit = 0) {
    Result r;
    annexb_splitter s;
    annexb_init(&s, max_unit);
    size_t pos = 0;
    for (;;) {
        if (pos < input.size()) {
            // The last chunk may be shorter: 10 bytes in chunks of 3 go in as 3, 3, 3 and 1.
            size_t n = chunk ? std::min(chunk, input.size() - pos) : input.size() - pos;
            annexb_feed(&s, input.data() + pos, n);
            pos += n;
        } else {
            annexb_finish(&s);
        }
        annexb_unit u;
        int rc;
        // One feed can complete several units, so a single call per chunk would not be enough.
        while ((rc = annexb_next(&s, &u)) > 0) {
            if (rc == ANNEXB_UNIT) {
                // Indexes count only the units handed out; one that is left out uses up no number.
                EXPECT_EQ(u.index, r.units.size());
                r.units.push_back({Bytes(u.data, u.data + u.size), u.offset, u.key});
            } else {
                r.skipped++;
                r.message = s.message;
            }
        }
        // A refusal ends the run at once, but the units taken before it stay in the result, which
        // the bad-input cases count.
        if (rc == ANNEXB_BAD) {
            r.bad = true;
            r.message = s.message;
            break;
        }
        // Tested only after the drain, since finishing the stream is what releases the last unit.
        if (s.eof) break;
    }
    annexb_free(&s);
    return r;
}

// Comparing this with the input shows that no byte was lost, repeated or moved between units.
Bytes joined(const Result &r) {
    Bytes all;
    for (const auto &u : r.units) all.insert(all.end(), u.data.begin(), u.data.end());
    return all;
}

TEST(Splitter, DelimitedStreamGivesOneUnitPerPictureWithItsParameterSets) {
    Bytes first = cat({aud(), sps(), pps(), sei(), slice(true, 0)});
    Bytes second = cat({aud(), slice(false, 0)});
    // The slice at macroblock 40 continues the picture begun at 0, so it must not open a fourth
    // unit.
    Bytes third = cat({aud(), slice(false, 0), slice(false, 40)});
    Bytes input = cat({first, second, third});
    Result r = split(input);
    ASSERT_FALSE(r.bad) << r.message;
    ASSERT_EQ(r.units.size(), 3u);
    EXPECT_EQ(r.units[0].data, first);
    EXPECT_EQ(r.units[1].data, second);
    EXPECT_EQ(r.units[2].data, third);
    EXPECT_EQ(r.units[0].key, 1);
    EXPECT_EQ(r.units[1].key, 0);
    EXPECT_EQ(r.units[2].offset, first.size() + second.size());
    EXPECT_EQ(joined(r), input);
}

// With no delimiter, a new picture shows only at a slice with first_mb 0, yet the cut has to fall
// earlier, before the parameter sets or SEI that lead up to that slice.
TEST(Splitter, WithoutDelimitersSplitsAtTheFirstSliceOfEachPicture) {
    Bytes first = cat({sps(), pps(), sei(), slice(true, 0), slice(true, 20)});
    Bytes second = cat({slice(false, 0), slice(false, 20), slice(false, 40)});
    Bytes third = cat({sei(), slice(false, 0)});  // SEI goes with the picture after it
    Bytes fourth = cat({sps(), pps(), slice(true, 0)});
    Bytes input = cat({first, second, third, fourth});
    Result r = split(input);
    ASSERT_FALSE(r.bad) << r.message;
    ASSERT_EQ(r.units.size(), 4u);
    EXPECT_EQ(r.units[0].data, first);
    EXPECT_EQ(r.units[1].data, second);
    EXPECT_EQ(r.units[2].data, third);
    EXPECT_EQ(r.units[3].data, fourth);
    EXPECT_EQ(r.units[0].key + r.units[1].key + r.units[2].key + r.units[3].key, 2);
    EXPECT_EQ(r.units[3].key, 1);
}

TEST(Splitter, ZeroBytesBetweenUnitsGoWithTheNextOneAndNoUnitEndsInZero) {
    // 3- and 4-byte start codes, extra zero bytes after a NAL unit and at
    // the start and the end of the stream.
    Bytes zeros = {0, 0, 0};
    // The three extra zeros and the 4-byte start code put six zeros in front of the first 01.
    Bytes first = cat({zeros, aud(), sps(), pps(), slice(true, 0, 99, kShortStart)});
    Bytes second = cat({zeros, aud(), slice(false, 0, 99, kShortStart)});
    Bytes input = cat({first, second, zeros});
    Result r = split(input);
    ASSERT_FALSE(r.bad) << r.message;
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].data, first);
    EXPECT_EQ(r.units[1].data, second);  // the zeros at the very end are no part of it
    for (const auto &u : r.units) EXPECT_NE(u.data.back(), 0);
}

TEST(Splitter, AnyChunkingGivesTheSameUnits) {
    Bytes input;
    // Each round is one picture of two slices; rounds 0, 10 and 20 are IDR pictures with parameter
    // sets.
    for (int i = 0; i < 30; i++)
        input = cat({input, aud(), i % 10 == 0 ? cat({sps(), pps(), slice(true, 0)}) : slice(false, 0),
                     slice(i % 10 == 0, 33)});
    Result whole = split(input);
    ASSERT_FALSE(whole.bad) << whole.message;
    ASSERT_EQ(whole.units.size(), 30u);
    // The smallest sizes cut through start codes and slice headers. The input is 894 bytes long,
    // so 1000 feeds it in one piece.
    for (size_t chunk : {1, 2, 3, 5, 7, 64, 1000}) {
        SCOPED_TRACE(chunk);
        Result r = split(input, chunk);
        ASSERT_FALSE(r.bad) << r.message;
        ASSERT_EQ(r.units.size(), whole.units.size());
        for (size_t i = 0; i < r.units.size(); i++) {
            EXPECT_EQ(r.units[i].data, whole.units[i].data);
            EXPECT_EQ(r.units[i].key, whole.units[i].key);
        }
    }
    EXPECT_EQ(joined(whole), input);
}

TEST(Splitter, SliceWhoseHeaderNeedsEmulationPreventionStaysWithItsPicture) {
    // first_mb_in_slice 2^23 - 1 begins with 23 zero bits: the payload
    // begins 00 00 01, which the stream must carry as 00 00 03 01.  The
    // slice must stay with its picture.
    Bytes big = slice(false, (1u << 23) - 1);
    // Confirms the premise: after the start code and the header byte, the payload really begins
    // like a start code.
    ASSERT_EQ(Bytes(big.begin() + 4, big.begin() + 8), (Bytes{0x41, 0x00, 0x00, 0x01}));
    // Start code, header byte and the two zeros are 7 bytes; the 03 goes in between them and the
    // 01.
    Bytes escaped(big.begin(), big.begin() + 7);
    escaped.push_back(0x03);
    escaped.insert(escaped.end(), big.begin() + 7, big.end());
    Bytes picture = cat({aud(), slice(false, 0), escaped});
    Result r = split(cat({picture, aud(), slice(false, 0)}));
    ASSERT_FALSE(r.bad) << r.message;
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].data, picture);
}

TEST(Splitter, PrefixUnitGoesWithTheSliceItPrecedes) {
    // The low five bits of 0x6E are 14. The splitter meets this unit before the slice that proves
    // a new picture has begun, and still has to cut in front of it.
    Bytes prefix = cat({kStart, {0x6E, 0x80, 0x01, 0x02}});  // type 14
    Bytes first = cat({sps(), pps(), slice(true, 0)});
    Bytes second = cat({prefix, slice(false, 0)});
    Result r = split(cat({first, second}));
    ASSERT_FALSE(r.bad) << r.message;
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[1].data, second);
}

// A unit closed by the next delimiter without any slice is skipped and reported, and splitting
// goes on. The same unit at the end of the stream is refused as truncated.
TEST(Splitter, UnitWithoutPictureInTheMiddleIsLeftOut) {
    Bytes input = cat({aud(), slice(true, 0), aud(), sei(), aud(), slice(false, 0)});
    Result r = split(input);
    ASSERT_FALSE(r.bad) << r.message;
    EXPECT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_NE(r.message.find("no picture"), std::string::npos) << r.message;
}

// says is a piece of the expected message; units_before is how many units must have come out
// before the refusal.
struct BadCase {
    const char *name;
    Bytes input;
    const char *says;
    size_t units_before;
};

TEST(Splitter, BadAndTruncatedInputIsRefusedWithItsPosition) {
    Bytes good = cat({aud(), sps(), pps(), slice(true, 0)});
    Bytes cut_slice = cat({kStart, {0x41}});            // header byte only
    // 0x02 starts with six zeros and a one, so six more bits should follow, but only one is left.
    Bytes cut_header = cat({kStart, {0x41, 0x02}});     // slice header cut inside first_mb_in_slice
    Bytes cut_aud = cat({kStart, {0x09}});
    Bytes bad_type = cat({kStart, {0x1F, 0x11}});       // type 31
    // A good unit comes out only once something after it shows that it has ended. A following
    // delimiter does so, even a cut one, giving 1; a bad type, an empty NAL unit or a bare start
    // code does not, giving 0.
    const BadCase cases[] = {
        {"empty", {}, "empty", 0},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not an H.264", 0},
        {"garbage before the first start code", cat({{0x12}, good}), "no start code at the beginning", 0},
        {"zeros only", Bytes(100, 0), "no start code", 0},
        {"forbidden bit", cat({kStart, {0x80 | 0x09, 0xF0}, good}), "forbidden bit", 0},
        {"type 0", cat({kStart, {0x00, 0xF0}, good}), "type 0", 0},
        {"type 31 after a good unit", cat({good, bad_type, good}), "type 31", 0},
        {"empty NAL unit", cat({good, kShortStart, kShortStart, {0x41, 0x88}}), "empty NAL unit", 0},
        {"ends after a start code", cat({good, kStart}), "truncated", 0},
        {"ends in a delimiter", cat({good, cut_aud}), "truncated", 1},
        {"ends after a delimiter", cat({good, aud()}), "truncated", 1},
        {"ends after parameter sets", cat({good, aud(), sps(), pps()}), "truncated", 1},
        {"ends in a slice header byte", cat({good, aud(), cut_slice}), "truncated", 1},
        {"ends in a slice header", cat({good, aud(), cut_header}), "inside the slice", 1},
        {"IDR slice that is a P slice", cat({aud(), slice(true, 0, 5)}), "not intra", 0},
        {"slice type 12", cat({aud(), slice(false, 0, 12)}), "invalid", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole input and single bytes must lead to the same refusal after the same number of
        // units.
        for (size_t chunk : {0, 1}) {
            Result r = split(c.input, chunk);
            EXPECT_TRUE(r.bad);
            EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
            EXPECT_EQ(r.units.size(), c.units_before);
        }
    }
    // The position of the bad NAL unit is in the message.
    Result r = split(cat({good, bad_type}));
    // The position is that of the header byte, past the 4-byte start code: good is 34 bytes long,
    // so the message says byte 38.
    EXPECT_NE(r.message.find("byte " + std::to_string(good.size() + 4)), std::string::npos) << r.message;
}

TEST(Splitter, UnitLargerThanTheLimitIsRefused) {
    Bytes big = slice(true, 0);
    // The filler goes in before the final 0x80, so the slice still ends properly. With its
    // delimiter the unit is 5017 bytes, over the limit of 4096, and arrives in chunks of 100.
    big.insert(big.end() - 1, 5000, 0x77);
    Result r = split(cat({aud(), big, aud(), slice(false, 0)}), 100, 4096);
    EXPECT_TRUE(r.bad);
    EXPECT_NE(r.message.find("larger than 4096"), std::string::npos) << r.message;
}

TEST(TestFrames, MadeFramesCheckAndDamageIsFound) {
    // The standard check value of CRC-32 for these nine digits.
    EXPECT_EQ(tp_crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);
    uint64_t rng = 7;
    // 64 to 67 cover each remainder of a division by 4, and so each amount of padding.
    for (uint32_t length : {64u, 65u, 66u, 67u, 1000u, 65537u}) {
        SCOPED_TRACE(length);
        // Rounds up to a multiple of 4: 65 becomes 68, while 64 stays as it is.
        Bytes frame((length + 3) & ~3u, 0);
        tp_make(frame.data(), length, 2, 9, length == 64, &rng);
        tp_info info;
        char why[160];
        ASSERT_EQ(tp_check(frame.data(), frame.size(), &info, why, sizeof why), 0) << why;
        EXPECT_EQ(info.run, 2u);
        EXPECT_EQ(info.sequence, 9u);
        EXPECT_EQ(info.length, length);
        EXPECT_EQ(info.flags & TP_FLAG_KEY, length == 64 ? 1u : 0u);
        Bytes flipped = frame;
        flipped[length / 2] ^= 0x10;
        EXPECT_EQ(tp_check(flipped.data(), flipped.size(), &info, why, sizeof why), -1);
        EXPECT_EQ(tp_check(frame.data(), length - 1, &info, why, sizeof why), -1);  // cut short
        // Lengths 64 and 1000 have no padding. For the others the padding has to be zero, so a
        // changed last byte is found even though it lies outside the frame's length.
        if (frame.size() > length) {
            Bytes padded = frame;
            padded.back() = 1;
            EXPECT_EQ(tp_check(padded.data(), padded.size(), &info, why, sizeof why), -1);
        }
    }
}

TEST(OptionValues, NumbersAreReadStrictly) {
    uint64_t v = 0;
    EXPECT_EQ(util_parse_u64("25", 0, 100, &v), 0);
    EXPECT_EQ(v, 25u);
    EXPECT_EQ(util_parse_u64("0x1F", 0, 100, &v), 0);
    EXPECT_EQ(v, 31u);
    // Signs, spaces, trailing letters and a bare prefix are refused, as are 101, just above the
    // maximum, and a number too long for 64 bits.
    for (const char *bad : {"", "-1", "+1", " 1", "1 ", "12a", "0x", "101", "99999999999999999999999"})
        EXPECT_EQ(util_parse_u64(bad, 0, 100, &v), -1) << bad;
    int key = 0;
    EXPECT_EQ(util_parse_key("4660", &key), 0);
    EXPECT_EQ(key, 4660);
    EXPECT_EQ(util_parse_key("0x1234", &key), 0);
    EXPECT_EQ(key, 0x1234);
    // Key 0 is refused, and so is 0x80000000, one more than the largest int.
    EXPECT_EQ(util_parse_key("0", &key), -1);
    EXPECT_EQ(util_parse_key("0x80000000", &key), -1);
    double d = 0;
    EXPECT_EQ(util_parse_positive("29.97", 1000, &d), 0);
    EXPECT_DOUBLE_EQ(d, 29.97);
    // Zero is outside the range, and 2000 exceeds the maximum of 1000 passed in.
    for (const char *bad : {"0", "0.0", "-5", "abc", "5x", "2000"})
        EXPECT_EQ(util_parse_positive(bad, 1000, &d), -1) << bad;
}

}  // namespace
