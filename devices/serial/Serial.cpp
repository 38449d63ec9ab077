#include "devices/serial/Serial.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Settings.h"
#include "core/WAllocator.h"
#include "core/wrintf.h"

namespace {

struct SpeedEntry {
    uint32_t rate;
    speed_t speed;
};

// The speeds a stored rate may select; everything else runs at 38400.
constexpr std::array<SpeedEntry, 8> kLineSpeeds = {{
    {2400, B2400},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {921600, B921600},
}};
constexpr SpeedEntry kDefaultSpeed = {38400, B38400};

// Every speed a line may report back (a driver may settle on another one than asked for).
constexpr std::array<SpeedEntry, 31> kKnownSpeeds = {{
    {0, B0},           {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
    {1800, B1800},     {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},   {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
}};

SpeedEntry LineSpeedEntry(uint32_t baud) {
    for (const SpeedEntry& e : kLineSpeeds)
        if (e.rate == baud) return e;
    return kDefaultSpeed;
}

uint32_t RateOfSpeed(speed_t speed) {
    for (const SpeedEntry& e : kKnownSpeeds)
        if (e.speed == speed) return e.rate;
    return 0;
}

// At most this much is drained after a flush: 4 KB, far more than a line's input queue holds
// between two passes at the highest speed.
constexpr int kFlushDrainBytes = 4096;

// The settings that name the system's own lines, which a logic program never gets.
struct SystemLine {
    const char* setting;
    const char* what;
};
constexpr SystemLine kSystemLines[] = {
    {"board_serial", "the I/O board's line"},
    {"ruzazodu_serial", "the RuzazOdu line"},
};

// Whether the character device is a serial line or a pseudo-terminal's slave, by the kernel's
// own list of tty drivers. Consoles, the controlling terminal, pty masters and every device that
// is no tty at all are refused before they are opened (opening some devices does something).
// -1 when the list cannot be read (the open then relies on isatty alone).
int IsSerialTerminal(dev_t device) {
    FILE* f = std::fopen("/proc/tty/drivers", "r");
    if (!f) return -1;
    const unsigned maj = major(device);
    const unsigned min = minor(device);
    int found = 0;
    char line[256];
    while (!found && std::fgets(line, sizeof line, f)) {
        char name[64], node[128], minors[64], type[64];
        unsigned lineMajor = 0;
        if (std::sscanf(line, "%63s %127s %u %63s %63s", name, node, &lineMajor, minors, type) != 5) continue;
        if (lineMajor != maj) continue;
        unsigned lo = 0, hi = 0;
        const int n = std::sscanf(minors, "%u-%u", &lo, &hi);
        if (n == 1) hi = lo;
        else if (n != 2) continue;
        if (min < lo || min > hi) continue;
        found = (std::strcmp(type, "serial") == 0 || std::strcmp(type, "pty:slave") == 0) ? 1 : 0;
        if (!found) break;  // the device's driver is known and is not a serial line
    }
    std::fclose(f);
    return found;
}

// Whether two paths name the same line: the same character device, or the same resolved path.
bool SameLine(const char* path, const struct stat& st, const char* other) {
    struct stat os {};
    if (stat(other, &os) == 0 && S_ISCHR(os.st_mode) && os.st_rdev == st.st_rdev) return true;
    char a[PATH_MAX], b[PATH_MAX];
    const char* ra = realpath(path, a);
    const char* rb = realpath(other, b);
    return std::strcmp(ra ? ra : path, rb ? rb : other) == 0;
}

}  // namespace

uint32_t Serial_LineSpeed(uint32_t baud) { return LineSpeedEntry(baud).rate; }

int Serial_Initialize(Serial* serial, const char* path, uint32_t baud, uint8_t parity, uint8_t dataBits,
                      uint8_t stopBits) {
    if (!serial) return -1;
    std::memset(serial, 0, sizeof(*serial));
    serial->m_FD = -1;
    if (wString_Initialize(&serial->m_Device, 16) != 0) return -1;
    if (path && wString_Set(&serial->m_Device, path) != 0) {
        wString_Dispose(&serial->m_Device);
        return -1;
    }
    serial->m_Baudrate = baud;
    serial->m_Parity = parity;
    serial->m_DataBits = dataBits;
    serial->m_StopBits = stopBits;
    return 0;
}

int Serial_InitializePtr(const char* path, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                         Serial** out) {
    auto* serial = static_cast<Serial*>(WAllocator_Alloc(sizeof(Serial)));
    if (!serial) return -1;
    const int r = Serial_Initialize(serial, path, baud, parity, dataBits, stopBits);
    if (r != 0 || !out) {
        Serial_Dispose(serial);
        WAllocator_Free(serial);
        return r;
    }
    *out = serial;
    return 0;
}

void Serial_SetProgramPort(Serial* serial, int on) {
    if (serial) serial->m_ProgramPort = on ? 1 : 0;
}

namespace {
// The program-port check; *device receives the device it passed for, which the opened
// descriptor must still be.
int CheckProgramPort(const char* path, dev_t* device) {
    if (!path || !path[0]) {
        std::printf("Serial: a program port needs a device path\r\n");
        return -1;
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
        std::printf("Serial: \"%s\": %s\r\n", path, std::strerror(errno));
        return -1;
    }
    if (!S_ISCHR(st.st_mode) || IsSerialTerminal(st.st_rdev) == 0) {
        std::printf("Serial: \"%s\" is not a terminal device\r\n", path);
        return -2;
    }
    for (const SystemLine& line : kSystemLines) {
        const char* own = Settings_Get(line.setting);
        if (!own[0] || !SameLine(path, st, own)) continue;
        std::printf("Serial: \"%s\" is %s\r\n", path, line.what);
        return -3;
    }
    if (device) *device = st.st_rdev;
    return 0;
}
}  // namespace

int Serial_CheckProgramPort(const char* path) { return CheckProgramPort(path, nullptr); }

int Serial_SetupComPort(int* descriptor, const char* path, uint32_t baud, uint32_t* lineBaud, int exclusive,
                        const dev_t* expected) {
    if (!descriptor || !path) return Serial_Error_Open;
    // Never waiting for a modem's carrier, never becoming the controlling terminal (a hang-up on
    // the line must not signal the process), never leaking into a program the controller starts.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        wrintf("Opening of the serialport \"%s\" failed!", path);
        return Serial_Error_Open;
    }
    auto fail = [fd](int result) {
        close(fd);
        return result;
    };
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        wrintf("Opening of the serialport \"%s\" failed!", path);
        return fail(Serial_Error_Open);
    }
    if (exclusive) {
        // The path was checked before the open; the descriptor must still be that device.
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || (expected && st.st_rdev != *expected) || !isatty(fd)) {
            std::printf("Serial: \"%s\" is not a terminal device\r\n", path);
            return fail(Serial_Error_NotAllowed);
        }
        if (ioctl(fd, TIOCEXCL) != 0) {
            std::printf("Serial: \"%s\" cannot be taken exclusively\r\n", path);
            return fail(Serial_Error_Exclusive);
        }
    }
    termios tio {};
    if (tcgetattr(fd, &tio) != 0) return fail(Serial_Error_GetAttr);
    const SpeedEntry want = LineSpeedEntry(baud);
    if (cfsetispeed(&tio, want.speed) != 0 || cfsetospeed(&tio, want.speed) != 0) return fail(Serial_Error_Speed);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXANY | IXOFF);
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 1;
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) return fail(Serial_Error_SetAttr);
    // tcsetattr succeeds when any part of the change was taken: read the line back. A line that
    // is not raw 8N1 would garble every frame; its speed is reported as it stands.
    termios now {};
    if (tcgetattr(fd, &now) != 0) return fail(Serial_Error_SetAttr);
    constexpr tcflag_t kFrame = CSIZE | PARENB | CSTOPB | CRTSCTS;
    if ((now.c_cflag & kFrame) != CS8 || (now.c_lflag & (ICANON | ECHO | ISIG)) != 0 ||
        (now.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)) != 0 || (now.c_oflag & OPOST) != 0)
        return fail(Serial_Error_SetAttr);
    if (lineBaud) *lineBaud = RateOfSpeed(cfgetospeed(&now));
    *descriptor = fd;
    return 0;
}

ssize_t Serial_safe_write(int descriptor, const void* bytes, size_t length) {
    sigset_t pipeSet, oldMask, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask) != 0) return -1;
    if (sigpending(&pending) != 0) {
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        return -1;
    }
    const int wasPending = sigismember(&pending, SIGPIPE);
    if (wasPending < 0) {
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        return -1;
    }
    const ssize_t n = write(descriptor, bytes, length);
    const int writeErrno = errno;
    if (n < 0 && writeErrno == EPIPE && !wasPending) {
        // Consume the SIGPIPE this write raised, so that unblocking does not deliver it.
        const timespec zero {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = writeErrno;
    return n;
}

int Serial_Open(Serial* serial) {
    if (!serial) return Serial_Error_Open;
    if (serial->m_Open || serial->m_FD >= 0) Serial_Close(serial);
    const char* path = serial->m_Device.text ? serial->m_Device.text : "";
    int result = 0;
    dev_t device = 0;
    if (serial->m_ProgramPort && CheckProgramPort(path, &device) != 0) result = Serial_Error_NotAllowed;
    if (result == 0) {
        int fd = -1;
        uint32_t lineBaud = 0;
        result = Serial_SetupComPort(&fd, path, serial->m_Baudrate, &lineBaud, serial->m_ProgramPort,
                                     serial->m_ProgramPort ? &device : nullptr);
        if (result == 0) {
            serial->m_FD = fd;
            serial->m_Open = 1;
            serial->m_LineBaud = lineBaud;
        }
    }
    Serial_FlushRX(serial);
    return result;
}

int Serial_Read(Serial* serial, uint8_t* buffer, int size) {
    if (!serial || !serial->m_Open || serial->m_FD < 0 || !buffer) return -1;
    if (size <= 0) return 0;
    const ssize_t n = read(serial->m_FD, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    // A tty in non-blocking raw mode answers EAGAIN when nothing is waiting; end of file means
    // the other side went away (a hung-up line, a closed pseudo-terminal) and stays so.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

int Serial_Write(Serial* serial, const uint8_t* bytes, int length) {
    if (!serial || !serial->m_Open) return -1;
    if (serial->m_FD < 0) return 0;
    if (!bytes || length < 0) return -1;
    if (length == 0) return 0;
    const ssize_t n = Serial_safe_write(serial->m_FD, bytes, static_cast<size_t>(length));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

int Serial_WriteByte(Serial* serial, uint8_t byte) { return Serial_Write(serial, &byte, 1); }

int Serial_FlushTX(Serial* serial) {
    if (!serial || !serial->m_Open || serial->m_FD < 0) return -1;
    return tcflush(serial->m_FD, TCIOFLUSH) == 0 ? 0 : -1;
}

int Serial_FlushRX(Serial* serial) {
    if (!serial || !serial->m_Open || serial->m_FD < 0) return -1;
    if (tcflush(serial->m_FD, TCIOFLUSH) != 0) return -1;
    uint8_t drop[8];
    for (int drained = 0; drained < kFlushDrainBytes;) {
        const ssize_t n = read(serial->m_FD, drop, sizeof drop);
        if (n <= 0) break;  // nothing waiting, the peer gone, or an error: done either way
        drained += static_cast<int>(n);
    }
    return 0;
}

int Serial_Close(Serial* serial) {
    if (!serial) return 1;
    if (serial->m_Open || serial->m_FD >= 0) {
        if (serial->m_FD >= 0) {
            if (serial->m_ProgramPort) ioctl(serial->m_FD, TIOCNXCL);
            close(serial->m_FD);
        }
        serial->m_Open = 0;
        serial->m_FD = -1;
        serial->m_LineBaud = 0;
    }
    return 1;
}

uint32_t Serial_GetBaudRate(const Serial* serial) {
    if (!serial) return 0;
    if (serial->m_Open && serial->m_LineBaud != 0) return serial->m_LineBaud;
    return Serial_LineSpeed(serial->m_Baudrate);
}

void Serial_Dispose(Serial* serial) {
    if (!serial) return;
    Serial_Close(serial);
    wString_Dispose(&serial->m_Device);
}

void Serial_DisposePtr(Serial** serial) {
    if (!serial || !*serial) return;
    Serial_Dispose(*serial);
    WAllocator_Free(*serial);
    *serial = nullptr;
}
