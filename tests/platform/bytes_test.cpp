#include "platform/iebytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace quirelle {
namespace {

TEST(ByteReader, ReadsBothByteOrdersAndNeverPastTheEnd) {
    const std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteReader r(data);
    EXPECT_EQ(r.Le16(), 0x0201);
    EXPECT_EQ(r.Be16(), 0x0304);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.Remaining(), 3u);
    // A read that does not fit gives zero, leaves the position and marks the reader failed.
    EXPECT_EQ(r.Le32(), 0u);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Position(), 4u);
    EXPECT_EQ(r.U8(), 0x05);
    EXPECT_TRUE(r.Bytes(3).empty());
    EXPECT_EQ(r.Bytes(2).size(), 2u);
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_FALSE(r.Skip(1));
    EXPECT_TRUE(r.Seek(0));
    EXPECT_EQ(r.Be32(), 0x01020304u);
    EXPECT_FALSE(r.Seek(8));
    uint8_t out[4] = {};
    EXPECT_FALSE(r.Read(out, 4));
    EXPECT_TRUE(r.Read(out, 3));
    EXPECT_EQ(out[2], 0x07);

    ByteReader empty(nullptr, 100);  // no data holds no bytes, whatever size is claimed
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.U8(), 0);
    EXPECT_FALSE(empty.Ok());
}

}  // namespace
}  // namespace quirelle
