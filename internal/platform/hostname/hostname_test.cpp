/*
 * Pins down which spellings of a host are accepted and what they become, mostly through tables of
 * literal inputs. Normalize is checked on its exact output, the two loopback predicates on a yes
 * or no. The cases share no state, and the loops print the input, so a failure names its row.
 */
#include "internal/platform/hostname/hostname.hpp"

#include <gtest/gtest.h>

namespace ovrin::hostname {
namespace {

TEST(Normalize, BringsHostsToOneForm) {
  // Stays empty, so a refused row matches only nullopt; a returned empty string would fail it.
  const std::optional<std::string> refused;
  const struct {
    std::string_view authority;
    std::optional<std::string> host;
  } cases[] = {
      {"localhost", "localhost"},
      {"LocalHost:8080", "localhost"},
      {"localhost.:8080", "localhost"},
      {"Memory.Example.", "memory.example"},
      {"127.0.0.1:65535", "127.0.0.1"},
      {"my_host-1.internal", "my_host-1.internal"},
      {"[::1]", "::1"},
      {"[::1]:8080", "::1"},
      {"[0:0:0:0:0:0:0:1]:80", "::1"},
      {"[2001:DB8::A]:443", "2001:db8::a"},
      // Nothing that could be read two ways.
      {"", refused},
      {":8080", refused},
      {".", refused},
      {"a..b", refused},
      {".example", refused},
      {"::1", refused},
      {"[::1", refused},
      {"[::1]x", refused},
      {"[evil.example]", refused},
      {"[fe80::1%25eth0]", refused},
      {"localhost:", refused},
      {"localhost:0", refused},
      {"localhost:65536", refused},
      {"localhost:80:80", refused},
      {"localhost:8o", refused},
      {"user@localhost", refused},
      {"evil.example/localhost", refused},
      {"local host", refused},
      {"*.example", refused},
      {"http://memory.example", refused},
      {"caf\xc3\xa9.example", refused},
      {std::string_view("localhost\0.evil", 15), refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.authority), c.host) << c.authority;
  }
}

TEST(Normalize, BoundsLabelsAndNames) {
  // 63 characters is the longest label accepted; the two lines differ only in that length.
  EXPECT_TRUE(Normalize(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(Normalize(std::string(64, 'a') + ".example"));
  // Ends at 260 characters: 26 labels of nine letters, each with its dot. Every label is short
  // enough, so only the total length can cause the refusal.
  std::string long_name;
  while (long_name.size() < 260) long_name += "abcdefghi.";
  EXPECT_FALSE(Normalize(long_name));
}

TEST(IsLoopback, NamesOnlyThisMachine) {
  for (std::string_view host : {"localhost", "127.0.0.1", "127.9.0.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopback(host)) << host;
  }
  for (std::string_view host : {"evil.example", "localhost.evil.example", "foo.localhost", "127.0.0.1.nip.io",
                                "128.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "0.0.0.0", "::", "::2",
                                "::ffff:10.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
}

TEST(IsLoopbackAddress, TellsLoopbackListenersApart) {
  // Unlike the IsLoopback cases, these include brackets and capitals.
  for (std::string_view address : {"127.0.0.1", "127.0.0.2", "::1", "[::1]", "localhost", "LOCALHOST"}) {
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  }
  for (std::string_view address : {"", "0.0.0.0", "::", "[::]", "10.0.0.5", "memory.example", "[::1"}) {
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;
  }
}

}  // namespace
}  // namespace ovrin::hostname
