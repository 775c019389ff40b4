// SHA-256 against the published test vectors, and at every length around the
// block and padding boundaries, where a one-block or two-block tail is chosen.
#include "codec/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex_of(const std::string& text) {
    return vd::sha256_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_of(c.input), c.digest) << c.input.size() << " bytes";
}

// Around the block edge the tail takes one block or two (the length field
// fits after 55 bytes, not after 56); each digest is of that many bytes
// 0, 1, 2, ... (mod 256), as another implementation gives it.
TEST(Sha256, LengthsAroundTheBlockEdge) {
    struct Case {
        size_t size;
        const char* digest;
    } cases[] = {
        {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        {128, "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.size);
        for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(vd::sha256_hex(data.data(), data.size()), c.digest) << c.size << " bytes";
    }
}

// The CPU's SHA extensions, where this machine has them, against the plain
// code: every length up to five blocks, of bytes that differ from block to block.
TEST(Sha256, BothPathsAgree) {
    std::vector<uint8_t> data(5 * 64 + 1);
    uint32_t x = 12345;
    for (uint8_t& byte : data) byte = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    for (size_t size = 0; size <= data.size(); ++size)
        ASSERT_EQ(vd::sha256(data.data(), size), vd::sha256_plain(data.data(), size)) << size << " bytes";
}

}  // namespace
