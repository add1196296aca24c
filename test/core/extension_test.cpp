// Loading extensions through the vfs's library operations, with a fake
// vfs that records which names and symbols were asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/error.h"
#include "core/mem.h"
#include "os/vfs.h"

namespace {

// The vfs callbacks are plain functions, so both the answers they give and the calls they record
// are kept in one global, which SetUp resets before each test.
struct FakeLibs {
  std::vector<std::string> opened;   // names passed to xLibOpen
  std::vector<std::string> symbols;  // symbols asked for
  std::string loadable;              // the one name that opens
  std::string exported;              // the one symbol that exists
  OsCallEntry entry = nullptr;
  int closed = 0;
};
FakeLibs libs;
// Only its address matters: it is a non-null library handle.
int lib_token;

void* fake_open(Vfs*, const char* name) {
  libs.opened.emplace_back(name);
  return libs.loadable == name ? &lib_token : nullptr;
}
void fake_error(Vfs*, int n, char* buf) { snprintf(buf, n, "fake library error"); }
// The name is recorded before the answer is chosen, so failed lookups show up in symbols too.
OsCallEntry fake_symbol(Vfs*, void*, const char* name) {
  libs.symbols.emplace_back(name);
  return libs.exported == name ? libs.entry : nullptr;
}
void fake_close(Vfs*, void*) { libs.closed++; }

int init_calls = 0;
// A non-zero return means failure, so a load through this function succeeds only if the loader
// passes a routines table.
int init_ok(Connection*, char**, const void* routines) {
  init_calls++;
  return routines != nullptr ? 0 : 1;
}
// The message is a heap copy and not a literal, because the receiver takes it over and has to be
// able to free it.
int init_fails(Connection*, char** message, const void*) {
  *message = mem_strdup("bad init");
  return 1;
}

struct Extension : ::testing::Test {
  Vfs vfs{};
  Connection* conn = nullptr;
  // The vfs has to be registered before conn_open can find it by name, and loading has to be
  // switched on before a test calls load.
  void SetUp() override {
    libs = FakeLibs();
    vfs.version = 3;
    vfs.name = "fakelib";
    vfs.xLibOpen = fake_open;
    vfs.xLibError = fake_error;
    vfs.xLibSymbol = fake_symbol;
    vfs.xLibClose = fake_close;
    ASSERT_EQ(vfs_register(&vfs, false), VEXLOR_OK);
    ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, "fakelib"), VEXLOR_OK);
    ASSERT_EQ(conn_enable_load_extension(conn, 1), VEXLOR_OK);
  }
  // The connection goes first because it still uses the vfs to close its libraries. The vfs is a
  // member of the fixture, so it must be unregistered before the fixture is destroyed.
  void TearDown() override {
    EXPECT_EQ(conn_close(conn), VEXLOR_OK);
    EXPECT_EQ(vfs_unregister(&vfs), VEXLOR_OK);
  }
  // Copies the message before freeing it; a load that sets no message gives an empty text.
  std::pair<ResultCode, std::string> load(const char* file, const char* entry) {
    char* message = nullptr;
    ResultCode rc = conn_load_extension(conn, file, entry, &message);
    std::string text = message != nullptr ? message : "";
    mem_free(message);
    return {rc, text};
  }
};

TEST_F(Extension, OpenFailureTriesTheSuffixAndReportsTheLibraryError) {
  auto [rc, message] = load("/x/ext", nullptr);
  EXPECT_EQ(rc, VEXLOR_ERROR);
  EXPECT_EQ(message, "fake library error");
  ASSERT_EQ(libs.opened.size(), 2u);
  EXPECT_EQ(libs.opened[0], "/x/ext");
  // A prefix check, since the suffix itself depends on the platform.
  EXPECT_EQ(libs.opened[1].rfind("/x/ext.", 0), 0u);
}

TEST_F(Extension, EntryPointNamesAndTheirFailures) {
  // The library opens but entry stays null, so both symbol lookups fail. The derived name drops
  // the directory, the lib prefix, the dash, the digit and all from the first dot, then turns to
  // lower case: libMy-Ext2.so.1 gives myext.
  libs.loadable = "/x/libMy-Ext2.so.1";
  auto [rc, message] = load("/x/libMy-Ext2.so.1", nullptr);
  EXPECT_EQ(rc, VEXLOR_ERROR);
  EXPECT_EQ(message, "fake library error");
  // The default name, then one derived from the file name.
  EXPECT_EQ(libs.symbols, (std::vector<std::string>{"vexlor3_extension_init", "vexlor3_myext_init"}));
  EXPECT_EQ(libs.closed, 1);

  // A given entry point is the only one tried.
  libs.symbols.clear();
  EXPECT_EQ(load("/x/libMy-Ext2.so.1", "my_init").first, VEXLOR_ERROR);
  EXPECT_EQ(libs.symbols, (std::vector<std::string>{"my_init"}));
}

TEST_F(Extension, InitFailureAndSuccess) {
  libs.loadable = "/x/ext";
  libs.exported = "vexlor3_extension_init";
  // OsCallEntry is a generic function type, so the loader has to cast back to the real signature
  // before the call.
  libs.entry = reinterpret_cast<OsCallEntry>(init_fails);
  auto [rc, message] = load("/x/ext", nullptr);
  EXPECT_EQ(rc, VEXLOR_ERROR);
  EXPECT_EQ(message, "error during initialization: bad init");
  // A library whose init fails is closed at once and not counted in extension_count.
  EXPECT_EQ(libs.closed, 1);
  EXPECT_EQ(conn->extension_count, 0);

  libs.entry = reinterpret_cast<OsCallEntry>(init_ok);
  init_calls = 0;
  // Loading the same file twice is not merged: init runs again and a second library is held.
  EXPECT_EQ(load("/x/ext", nullptr).first, VEXLOR_OK);
  EXPECT_EQ(load("/x/ext", nullptr).first, VEXLOR_OK);
  EXPECT_EQ(init_calls, 2);
  EXPECT_EQ(conn->extension_count, 2);
  // Closed here and not in TearDown so the count can be checked: one close after the failed init
  // plus two now makes 3. The connection is then reopened because TearDown closes one.
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
  EXPECT_EQ(libs.closed, 3);  // both libraries closed at release
  ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, "fakelib"), VEXLOR_OK);
}

}  // namespace
