// A writer killed in the middle of jansson_dump_file leaves the old or the new file, never a
// torn one (real processes, real time).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "tests/support/TestSupport.h"

TEST(jansson_file_slow, KilledWriterLeavesOldOrNewFile) {
    vz::test::TempWorkDir dir;
    json_t* big = json_array();
    for (int i = 0; i < 200000; ++i) json_array_append_new(big, json_pack("{s:i, s:s}", "n", i, "text", "some words"));
    json_t* old = json_pack("{s:b}", "old", 1);
    char* bigText = jansson_dumps(big, JSON_INDENT(1));
    char* oldText = jansson_dumps(old, JSON_INDENT(1));
    ASSERT_NE(nullptr, bigText);
    ASSERT_NE(nullptr, oldText);

    int sawOld = 0, sawNew = 0, torn = 0, midWrite = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, jansson_dump_file(old, "store.json", JSON_INDENT(1)));
        int sync[2];
        ASSERT_EQ(0, pipe(sync));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(sync[0]);
            char go = 'g';
            if (write(sync[1], &go, 1) != 1) _exit(2);
            _exit(jansson_dump_file(big, "store.json", JSON_INDENT(1)) == 0 ? 0 : 1);
        }
        close(sync[1]);
        char go = 0;
        ASSERT_EQ(1, read(sync[0], &go, 1));
        close(sync[0]);
        usleep(static_cast<useconds_t>(250 * (i % 20)));  // 0 to 5 ms into the write
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        std::string content = vz::test::ReadFile("store.json");
        if (content == oldText) ++sawOld;
        else if (content == bigText) ++sawNew;
        else ++torn;
        // A temporary file left behind means the kill came in the middle of the write.
        std::string leftovers = vz::test::RunCommand("ls -A | grep -c '\\.tmp$'");
        if (std::stoi(leftovers) > 0) ++midWrite;
        vz::test::RunCommand("rm -f .*.tmp");
    }
    EXPECT_EQ(0, torn) << "old " << sawOld << ", new " << sawNew;
    EXPECT_GT(midWrite, 0) << "no kill landed inside a write";
    EXPECT_EQ(20, sawOld + sawNew);
    WAllocator_Free(bigText);
    WAllocator_Free(oldText);
    json_decref(big);
    json_decref(old);
}
