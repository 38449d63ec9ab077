/* modbus_peer: libmodbus on one end of a serial line, for the Modbus RTU engine's tests.
 *
 *   modbus_peer server DEVICE BAUD SLAVE REQUESTS SECONDS [DELAY_MS [REGISTERS]]
 *       Prints "ready" once its end of the line is set up, then answers up to REQUESTS
 *       requests addressed to SLAVE from a register map (holding registers 0..REGISTERS-1, 32
 *       when not given, hold 0x1000 + address, written values are kept), each DELAY_MS after
 *       it came in (0 when not given), then prints "served N" and exits; gives up after
 *       SECONDS (printing "served N" all the same).
 *   modbus_peer poll DEVICE BAUD SECONDS PAUSE_MS SLAVE...
 *       A master on a shared line: for SECONDS, asks each SLAVE in turn, PAUSE_MS apart, to
 *       read holding registers 0..9 and to write 60 registers from 100 on; then prints
 *       "slave S ok N fail M" for each and "polled".
 *   modbus_peer liar DEVICE BAUD SLAVE MODE SECONDS
 *       A broken device: answers every request for SLAVE (read holding registers, or write
 *       multiple registers) in a way that is no answer to it: MODE "all" as slave SLAVE + 1,
 *       then as SLAVE with the next function code, then the right answer; MODE "reads" only
 *       reads, once as slave SLAVE + 1 (on a line with a libmodbus slave SLAVE, which takes a
 *       stray answer to a write for the start of a longer request and loses the next one).
 *       Prints "ready" once it listens and "lied N" after SECONDS.
 *   modbus_peer client DEVICE BAUD SLAVE
 *       Reads holding registers 4..6 of SLAVE and prints "read v4 v5 v6" (decimal), then writes
 *       registers 10..11 with 4660 and 22136 and prints "wrote N"; "error TEXT" on a failure.
 * The line runs at BAUD, 8N1. Output goes to standard output, one line each. */
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Usage(void) {
    fprintf(stderr,
            "usage: modbus_peer server DEVICE BAUD SLAVE REQUESTS SECONDS [DELAY_MS] | client DEVICE BAUD SLAVE |\n"
            "       poll DEVICE BAUD SECONDS PAUSE_MS SLAVE... | liar DEVICE BAUD SLAVE MODE SECONDS\n");
    return 2;
}

static modbus_t* Open(const char* device, int baud, int slave) {
    modbus_t* ctx = modbus_new_rtu(device, baud, 'N', 8, 1);
    if (!ctx) {
        printf("error new %s\n", modbus_strerror(errno));
        return NULL;
    }
    modbus_set_slave(ctx, slave);
    if (getenv("MODBUS_PEER_DEBUG")) modbus_set_debug(ctx, TRUE);
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) {
        printf("error connect %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return NULL;
    }
    return ctx;
}

static long long NowMS(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Reads and drops what comes in until the line has been quiet for `quietMS`. */
static void DrainUntilQuiet(int fd, int quietMS) {
    uint8_t scratch[512];
    for (;;) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        struct timeval tv = {0, quietMS * 1000};
        if (select(fd + 1, &in, NULL, NULL, &tv) <= 0) return;
        if (read(fd, scratch, sizeof scratch) <= 0) return;
    }
}

static volatile sig_atomic_t s_timeUp = 0;
static void TimeUp(int sig) {
    (void)sig;
    s_timeUp = 1;
}

static int Server(const char* device, int baud, int slave, int requests, int seconds, int delayMS, int registers) {
    modbus_t* ctx = Open(device, baud, slave);
    if (!ctx) return 1;
    /* The line is set up: a test may start asking now. */
    printf("ready\n");
    fflush(stdout);
    if (registers < 24 || registers > 1024) registers = 32;
    modbus_mapping_t* map = modbus_mapping_new(0, 0, registers, 0);
    if (!map) {
        printf("error mapping\n");
        return 1;
    }
    for (int i = 0; i < registers; ++i) map->tab_registers[i] = (uint16_t)(0x1000 + i);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = TimeUp;
    sigaction(SIGALRM, &sa, NULL);
    alarm((unsigned)seconds);
    int served = 0;
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (served < requests && !s_timeUp) {
        const int n = modbus_receive(ctx, query);
        if (s_timeUp) break;
        if (n == 0) {
            /* Addressed to another slave. libmodbus then takes the next message on the line for
             * that slave's answer and swallows it; on a shared line that answer comes right
             * after the request, on this test's own line nobody answers: the answer (if any) is
             * let go by, and a fresh context forgets that one was expected. */
            DrainUntilQuiet(modbus_get_socket(ctx), 20);
            modbus_close(ctx);
            modbus_free(ctx);
            ctx = Open(device, baud, slave);
            if (!ctx) break;
            continue;
        }
        if (n < 0) {
            if (errno == EMBBADCRC || errno == EMBBADDATA || errno == ETIMEDOUT) {
                printf("error receive %s\n", modbus_strerror(errno));
                fflush(stdout);
                DrainUntilQuiet(modbus_get_socket(ctx), 20);
                continue;
            }
            printf("error receive %s\n", modbus_strerror(errno));
            break;
        }
        if (delayMS > 0) usleep((useconds_t)delayMS * 1000);
        if (modbus_reply(ctx, query, n, map) < 0) {
            printf("error reply %s\n", modbus_strerror(errno));
            break;
        }
        ++served;
    }
    printf("served %d\n", served);
    for (int i = 0; i < 4; ++i) printf("register %d %u\n", 20 + i, (unsigned)map->tab_registers[20 + i]);
    fflush(stdout);
    modbus_mapping_free(map);
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    return 0;
}

static int Poll(const char* device, int baud, int seconds, int pauseMS, int count, char** slaves) {
    modbus_t* ctx = Open(device, baud, 1);
    if (!ctx) return 1;
    int ok[16] = {0}, fail[16] = {0};
    if (count > 16) count = 16;
    const long long end = NowMS() + (long long)seconds * 1000;
    uint16_t values[60];
    for (int i = 0; i < 60; ++i) values[i] = (uint16_t)(0x2000 + i);
    for (int turn = 0; NowMS() < end; ++turn) {
        for (int s = 0; s < count && NowMS() < end; ++s) {
            modbus_set_slave(ctx, atoi(slaves[s]));
            uint16_t regs[10];
            const int r = (turn % 2 == 0) ? modbus_read_registers(ctx, 0, 10, regs) : modbus_write_registers(ctx, 100, 60, values);
            if (r == ((turn % 2 == 0) ? 10 : 60)) {
                ++ok[s];
            } else {
                ++fail[s];
                printf("error slave %s turn %d: %s\n", slaves[s], turn, modbus_strerror(errno));
                modbus_flush(ctx);
            }
            usleep((useconds_t)pauseMS * 1000);
        }
    }
    for (int s = 0; s < count; ++s) printf("slave %s ok %d fail %d\n", slaves[s], ok[s], fail[s]);
    printf("polled\n");
    fflush(stdout);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

static uint16_t Crc(const uint8_t* b, int n) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

static void SendFrame(int fd, uint8_t* f, int n) {
    const uint16_t crc = Crc(f, n);
    f[n] = (uint8_t)(crc & 0xFF);
    f[n + 1] = (uint8_t)(crc >> 8);
    int done = 0;
    while (done < n + 2) {
        const ssize_t w = write(fd, f + done, (size_t)(n + 2 - done));
        if (w > 0) done += (int)w;
        else usleep(1000);
    }
}

/* The answer a correct slave `address` gives to the request `q` (read holding registers, or
 * write multiple registers), with `function` as its function code. Its length without CRC. */
static int Answer(const uint8_t* q, uint8_t address, uint8_t function, uint8_t* out) {
    out[0] = address;
    out[1] = function;
    if (q[1] == 3) {
        const int count = (q[4] << 8) | q[5];
        out[2] = (uint8_t)(2 * count);
        for (int i = 0; i < count; ++i) {
            out[3 + 2 * i] = 0xBE;
            out[4 + 2 * i] = (uint8_t)i;
        }
        return 3 + 2 * count;
    }
    memcpy(out + 2, q + 2, 4);
    return 6;
}

static int Liar(const char* device, int baud, int slave, const char* mode, int seconds) {
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        printf("error open %s\n", strerror(errno));
        return 1;
    }
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    /* A frame ends after a silence well above t3.5 at this speed. */
    const int gapUS = baud >= 19200 ? 3000 : 38500000 / baud + 2000;
    printf("ready\n");
    fflush(stdout);
    const long long end = NowMS() + (long long)seconds * 1000;
    int lied = 0;
    uint8_t frame[512];
    int length = 0;
    while (NowMS() < end) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        struct timeval tv = {0, gapUS};
        const int ready = select(fd + 1, &in, NULL, NULL, &tv);
        if (ready > 0) {
            const ssize_t n = read(fd, frame + length, sizeof frame - (size_t)length);
            if (n > 0) length += (int)n;
            if (length >= (int)sizeof frame) length = 0;
            continue;
        }
        if (length == 0) continue;
        const int n = length;
        length = 0;
        if (n < 4 || Crc(frame, n - 2) != (uint16_t)(frame[n - 2] | (frame[n - 1] << 8))) continue;
        if (frame[0] != slave) continue;
        /* Requests only: a read of registers is 8 bytes, a write of registers more than 8. */
        const int reads = strcmp(mode, "reads") == 0;
        const int request = (frame[1] == 3 && n == 8) || (!reads && frame[1] == 16 && n > 8);
        if (!request) continue;
        uint8_t answer[300];
        int a = Answer(frame, (uint8_t)(slave + 1), frame[1], answer);
        SendFrame(fd, answer, a);
        if (strcmp(mode, "all") == 0) {
            usleep(20000);
            a = Answer(frame, (uint8_t)slave, (uint8_t)(frame[1] + 1), answer);
            SendFrame(fd, answer, a);
            usleep(20000);
            a = Answer(frame, (uint8_t)slave, frame[1], answer);
            SendFrame(fd, answer, a);
        }
        ++lied;
    }
    printf("lied %d\n", lied);
    fflush(stdout);
    close(fd);
    return 0;
}

static int Client(const char* device, int baud, int slave) {
    modbus_t* ctx = Open(device, baud, slave);
    if (!ctx) return 1;
    uint16_t regs[3] = {0, 0, 0};
    if (modbus_read_registers(ctx, 4, 3, regs) != 3) {
        printf("error read %s\n", modbus_strerror(errno));
    } else {
        printf("read %u %u %u\n", (unsigned)regs[0], (unsigned)regs[1], (unsigned)regs[2]);
    }
    fflush(stdout);
    const uint16_t values[2] = {4660, 22136};
    const int w = modbus_write_registers(ctx, 10, 2, values);
    if (w < 0) printf("error write %s\n", modbus_strerror(errno));
    else printf("wrote %d\n", w);
    fflush(stdout);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 7 && strcmp(argv[1], "server") == 0)
        return Server(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), argc >= 8 ? atoi(argv[7]) : 0,
                      argc >= 9 ? atoi(argv[8]) : 32);
    if (argc >= 7 && strcmp(argv[1], "poll") == 0)
        return Poll(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argc - 6, argv + 6);
    if (argc >= 7 && strcmp(argv[1], "liar") == 0)
        return Liar(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5], atoi(argv[6]));
    if (argc >= 5 && strcmp(argv[1], "client") == 0) return Client(argv[2], atoi(argv[3]), atoi(argv[4]));
    return Usage();
}
