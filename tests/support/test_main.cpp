// main() of every test binary: refuses to run anywhere but in the device
// sandbox, so no test can touch the host's /etc, /run, network or IPC.
#include <cstdio>

#include "sandbox_test.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!zt::InSandbox()) {
        fprintf(stderr,
                "%s: runs only inside the device sandbox: "
                "tests/sandbox/zavo-sandbox %s\n",
                argv[0], argv[0]);
        return 2;
    }
    ::testing::AddGlobalTestEnvironment(new zt::ServerEnvironment);
    return RUN_ALL_TESTS();
}
