/*
 * Sets two environment variables row by row and checks which directory wins: HALCY_STATE_DIR, then
 * the first entry of STATE_DIRECTORY, then /var/lib/halcy. An empty value counts as unset.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lighting/state_store.h"

namespace halcy {
namespace {

struct Case {
  const char* own;      // HALCY_STATE_DIR, null: unset
  const char* systemd;  // STATE_DIRECTORY, null: unset
  const char* expected;
};

// Null removes the variable, which is a separate case from setting it to an empty string.
void Set(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TEST(StateDirectory, OwnSettingThenSystemdsThenTheDefault) {
  const Case cases[] = {
      {"/srv/halcy", "/var/lib/halcy-unit", "/srv/halcy"},
      {nullptr, "/var/lib/halcy-unit", "/var/lib/halcy-unit"},
      // systemd lists several directories with colons; ours is the first.
      {nullptr, "/var/lib/a:/var/lib/b", "/var/lib/a"},
      {"", "/var/lib/halcy-unit", "/var/lib/halcy-unit"},
      {nullptr, nullptr, "/var/lib/halcy"},
      {nullptr, "", "/var/lib/halcy"},
  };
  for (const Case& c : cases) {
    Set("HALCY_STATE_DIR", c.own);
    Set("STATE_DIRECTORY", c.systemd);
    EXPECT_EQ(DefaultStateDirectory().string(), c.expected)
        << (c.own ? c.own : "(unset)") << " / " << (c.systemd ? c.systemd : "(unset)");
  }
  // The environment is shared by the whole process, so the last row must not reach later tests.
  unsetenv("HALCY_STATE_DIR");
  unsetenv("STATE_DIRECTORY");
}

}  // namespace
}  // namespace halcy
