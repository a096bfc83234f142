/*
 * Runs file, semaphore and named-lock calls inside a live kernel and checks which opens succeed,
 * wait or fail, and what is left on disk. A typical test passes run_in_kernel a lambda that fills
 * locals captured by reference, then compares them once it returns. Where two tasks compete,
 * sleeps set their order, so the sleep lengths are part of the test and have to be changed
 * together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "config/params.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/session.h"
#include "kernel_fixture.h"

using namespace qb;
using qbtest::run_in_kernel;

class FilesTest : public qbtest::TempHome {};

namespace {
// Opens path with the first mode, holds it for a while, closes it.
struct Holder {
  // Static because the task entry receives only a char*; contend sets both before it creates the
  // holder task.
  static inline const char* path;
  static inline const char* mode;
  static void run(char*) {
    FILE* f = s_fopen(path, mode);
    sleep_ms(1200);
    if (f) s_fclose(f);
  }
};

struct Outcome {
  bool opened = false;
  // Starts at -1, which matches neither expected count, so a session task that never got through
  // its open cannot pass as a refusal.
  int refused = -1;
  uint32_t waited_ticks = 0;
};

// A session task opens the file while another task holds it.
Outcome contend(const char* first, const char* second) {
  Outcome out;
  run_in_kernel([&] {
    Holder::path = "shared.qxf";
    Holder::mode = first;
    create_task(0, 0, Holder::run, "holder");
    // The task lambda captures nothing and reaches out and second through these statics. They are
    // assigned separately because a static initializer would run on the first call only and leave
    // later rows with stale pointers.
    static Outcome* o;
    static const char* m2;
    o = &out;
    m2 = second;
    create_task(TF_SESSION, 0, [](char*) {
      uint32_t t = tick_count();
      FILE* f = s_fopen("shared.qxf", m2);
      o->waited_ticks = tick_count() - t;
      o->opened = f != nullptr;
      o->refused = current->session->sema_refused;
      if (f) s_fclose(f);
    }, "DL1ABC");
    // Outlasts the holder's 1200 ms plus one 528 ms retry step, 1728 ms together, so a waiting
    // open has stored its result before out is returned.
    sleep_ms(2000);
  });
  return out;
}
}  // namespace

TEST_F(FilesTest, SemaphoreMatrix) {
  struct Case {
    const char* first;
    const char* second;
    bool opened;
    bool waits;
  } cases[] = {
      {"sw+b", "srb", true, true},    // short write: reader waits until closed
      {"sab", "srb", true, true},     // short append: reader waits
      {"lw+b", "srb", false, false},  // long write: everybody fails at once
      {"lw+b", "sab", false, false},
      {"lab", "sab", false, false},   // long append: appenders fail
      {"lab", "srb", true, false},    // ... readers do not
      {"srb", "srb", true, false},    // readers never wait for readers
      {"lrb", "swb", true, false},
  };
  // The rows share one file name and run in order: those that begin with a read find the file left
  // behind by the write rows above.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    Outcome o = contend(c.first, c.second);
    EXPECT_EQ(o.opened, c.opened);
    EXPECT_EQ(o.refused, c.opened ? 0 : 1);
    if (c.waits) {
      EXPECT_GE(o.waited_ticks, 9u);   // 528 ms steps until the holder closed
    } else {
      EXPECT_LE(o.waited_ticks, 2u);
    }
  }
}

TEST_F(FilesTest, TwoReadersShowInTheReadColumn) {
  std::string view;
  run_in_kernel([&] {
    FILE* a = s_fopen("r.qxf", "swb");
    s_fclose(a);
    FILE* f1 = s_fopen("r.qxf", "srb");
    FILE* f2 = s_fopen("r.qxf", "srb");
    EXPECT_EQ(s_sema_counter("r.qxf", SM_RD), 2);
    // Usage counts files, not streams: two readers of one name bring the reader counter to 2 but
    // fill a single entry, which goes with the last close.
    EXPECT_EQ(sema_usage("r.qxf"), 1);
    view = s_list_semaphores();
    s_fclose(f1);
    s_fclose(f2);
    EXPECT_EQ(sema_usage("r.qxf"), 0);
  });
  EXPECT_NE(view.find("0   2   0   0   0   0   0   0 r.qxf"), std::string::npos) << view;
}

TEST_F(FilesTest, TemporaryFileIsDeletedAtClose) {
  run_in_kernel([] {
    FILE* f = s_fopen("tmp.$$$", "sw+b");
    s_fsetopt(f, 2);
    s_fclose(f);
  });
  EXPECT_FALSE(qbtest::file_exists("tmp.$$$"));
}

TEST_F(FilesTest, TextModeWritesCrLfAndReadsWithout) {
  std::string back;
  run_in_kernel([&] {
    FILE* f = s_fopen("t.qxf", "swt");
    std::fputs("one\ntwo\n", f);
    s_fclose(f);
    f = s_fopen("t.qxf", "srt");
    char buf[64];
    while (std::fgets(buf, sizeof buf, f)) back += buf;
    s_fclose(f);
  });
  EXPECT_EQ(qbtest::read_file("t.qxf"), "one\r\ntwo\r\n");
  EXPECT_EQ(back, "one\ntwo\n");
}

TEST_F(FilesTest, ReadOnlyFileIsMadeWritableForWriting) {
  { FILE* f = std::fopen("ro.qxf", "w"); std::fputs("x", f); std::fclose(f); }
  chmod("ro.qxf", 0444);
  bool ok = false;
  run_in_kernel([&] {
    FILE* f = s_fopen("ro.qxf", "sab");
    ok = f != nullptr;
    if (f) s_fclose(f);
  });
  if (geteuid() != 0) {
    EXPECT_TRUE(ok);   // root may write anyway
  }
  struct stat st;
  stat("ro.qxf", &st);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST_F(FilesTest, NamedLockIsFreeAgainAfterTheOwnerDies) {
  int second = -1, after = -1;
  run_in_kernel([&] {
    int id = create_task(0, 0, [](char*) {
      named_lock_take("purgereorg");
      // The owner never releases the lock itself, so the take after killtask can succeed only if
      // ending the task frees it.
      for (;;) sleep_ms(300);
    }, "owner");
    sleep_ms(100);
    second = named_lock_take("purgereorg");
    killtask(id, 0);
    after = named_lock_take("purgereorg");
    named_lock_release("purgereorg");
  });
  EXPECT_EQ(second, 0);
  EXPECT_EQ(after, 1);
}

TEST_F(FilesTest, TablesGrowBeyondTheirStartSize) {
  int streams = 0, cap = 0;
  run_in_kernel([&] {
    std::vector<FILE*> open;
    for (int i = 0; i < 120; i++) {
      std::string n = "f" + std::to_string(i);
      if (FILE* f = s_fopen(n.c_str(), "swb")) open.push_back(f);
    }
    streams = s_open_streams();
    cap = s_sema_capacity();
    for (FILE* f : open) s_fclose(f);
  });
  EXPECT_EQ(streams, 120);
  EXPECT_GE(cap, 120);
}

TEST_F(FilesTest, BadModeEndsTheProgram) {
  EXPECT_EXIT(s_fmode("xrb"), ::testing::ExitedWithCode(1), "");
}

TEST_F(FilesTest, RawHandlesAppendAndWrite) {
  run_in_kernel([] {
    int h = s_open("raw.qxf", "swb");
    ASSERT_GE(h, 0);
    ASSERT_EQ(write(h, "abc", 3), 3);
    s_close(h);
    // The second open must start at the end of the file; writing at offset 0 would leave "dec"
    // instead of "abcde".
    h = s_open("raw.qxf", "sab");
    ASSERT_EQ(write(h, "de", 2), 2);
    s_close(h);
    EXPECT_EQ(s_open_handles(), 0);
  });
  EXPECT_EQ(qbtest::read_file("raw.qxf"), "abcde");
}
