// The program entry: reads the command line, takes the controller's identity from its network
// interface and runs the controller.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/Args.h"

// The datagram socket sends nothing; it only gives ioctl a descriptor to ask the kernel through.
// mac is written on success alone.
int get_mac_address(const char* interfaceName, unsigned char mac[6]) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    ifreq req{};
    // Copying one byte less than the zeroed field holds keeps the name terminated; a longer name
    // is cut.
    std::strncpy(req.ifr_name, interfaceName, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &req);
    close(fd);
    if (rc != 0) return -1;
    std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return 0;
}

int main(int argc, char** argv) {
    Args_Init(argc, argv);
    unsigned char mac[6];
    // The second interface is tried only when the first one fails.
    if (get_mac_address("eth0", mac) != 0 && get_mac_address("enp3s0", mac) != 0) {
        std::printf("Failed to get MAC address. Ensure you are running this on a Linux system with a network "
                    "interface named 'eth0' or 'enp3s0'.\r\n");
        Args_Dispose();
        return 1;
    }
    Args_Dispose();
    return 0;
}
