// The program entry: reads the command line, takes the controller's identity from its network
// interface and runs the controller in console mode until "q" or a reboot request, or in daemon
// mode (argument "daemon") as a health process that keeps a worker running it.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/RoreRavaStartup.h"
#include "app/VivaZudizovaza.h"
#include "core/Args.h"
#include "core/Console.h"
#include "core/Daemon.h"
#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/StateMachineWorker.h"
#include "core/wrintf.h"

int get_mac_address(const char* interfaceName, unsigned char mac[6]) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    ifreq req{};
    std::strncpy(req.ifr_name, interfaceName, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &req);
    close(fd);
    if (rc != 0) return -1;
    std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return 0;
}

namespace {
// The console loop: one pass of the controller, then the keyboard, never waiting for either.
void RunConsole() {
    ConsoleKeyPoll keys{};
    for (;;) {
        const uint64_t now = RoreRava_Work();
        bool last = false;
        if (g_RoreRava.rebootNow) {
            wrintf("Rebooting...\r\n");
            last = true;
        }
        if (Console_KeyPollDue(&keys, now) && kbhit()) {
            const int key = std::getchar();
            if (key == 'q') break;
            if (key == 'c') Console_ClearScreen();
            else if (key == 's') StateMachineWorker_ToggleStats();
        }
        if (last) break;
    }
}

// The worker of daemon mode runs the same start-up and shut-down as the console mode.
void DaemonStartUp(const uint8_t* mac) {
    RoreRava_Init(mac);
    VivaZudizovaza_Init();
}

void DaemonShutDown() {
    VivaZudizovaza_Dispose();
    RoreRava_Dispose();
}

// Daemon mode. Only the health process comes back here; the starter and the workers end inside
// Daemon_Init.
int RunDaemon(const uint8_t* mac, char** argv) {
    // Taken now: after an update has replaced the file, /proc/self/exe names the old one.
    if (Daemon_ResolveProgram() != 0) Daemon_Log("Daemon_ResolveProgram: %i", -1);
    const int rc = Daemon_Init(mac, DaemonStartUp, DaemonShutDown);
    int exitCode = 0;
    if (rc == 1) {
        // The program file may have been replaced by an update: run it again by its path, with
        // its own argument vector.
        const int restarted = Daemon_Restart(argv);
        if (restarted != 0) {
            Daemon_Log("Daemon_Restart(%s): %i", argv[0], restarted);
            exitCode = 1;
        }
    } else if (rc != -2) {
        wrintf("Daemon_Init: Failed to initialize daemon\r\n");
        exitCode = 1;
    }
    // -2 is a requested stop, which is no failure.
    Daemon_Dispose();
    Args_Dispose();
    return exitCode;
}
}  // namespace

int main(int argc, char** argv) {
    // A long-running console program: every line reaches a pipe or log as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Args_Init(argc, argv);
    unsigned char mac[6];
    if (get_mac_address("eth0", mac) != 0 && get_mac_address("enp3s0", mac) != 0) {
        std::printf("Failed to get MAC address. Ensure you are running this on a Linux system with a network "
                    "interface named 'eth0' or 'enp3s0'.\r\n");
        Args_Dispose();
        return 1;
    }
    if (Args_Exist("daemon")) return RunDaemon(mac, argv);
    RoreRava_Init(mac);
    VivaZudizovaza_Init();
    RunConsole();
    VivaZudizovaza_Dispose();
    RoreRava_Dispose();
    Args_Dispose();
    return 0;
}
