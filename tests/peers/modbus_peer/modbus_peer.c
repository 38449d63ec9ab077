/* modbus_peer: libmodbus on one end of a serial line, for the Modbus RTU engine's tests.
 *
 *   modbus_peer server DEVICE BAUD SLAVE REQUESTS SECONDS
 *       Answers up to REQUESTS requests addressed to SLAVE from a register map (holding
 *       registers 0..31 hold 0x1000 + address, written values are kept), then prints
 *       "served N" and exits; gives up after SECONDS.
 *   modbus_peer client DEVICE BAUD SLAVE
 *       Reads holding registers 4..6 of SLAVE and prints "read v4 v5 v6" (decimal), then writes
 *       registers 10..11 with 4660 and 22136 and prints "wrote N"; "error TEXT" on a failure.
 * The line runs at BAUD, 8N1. Output goes to standard output, one line each. */
#include <errno.h>
#include <modbus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Usage(void) {
    fprintf(stderr, "usage: modbus_peer server DEVICE BAUD SLAVE REQUESTS SECONDS | client DEVICE BAUD SLAVE\n");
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

static int Server(const char* device, int baud, int slave, int requests, int seconds) {
    modbus_t* ctx = Open(device, baud, slave);
    if (!ctx) return 1;
    /* The line is set up: a test may start asking now. */
    printf("ready\n");
    fflush(stdout);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 32, 0);
    if (!map) {
        printf("error mapping\n");
        return 1;
    }
    for (int i = 0; i < 32; ++i) map->tab_registers[i] = (uint16_t)(0x1000 + i);
    alarm((unsigned)seconds);
    int served = 0;
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (served < requests) {
        const int n = modbus_receive(ctx, query);
        if (n == 0) {
            /* Addressed to another slave. libmodbus then takes the next message on the line for
             * that slave's answer and swallows it; on this line nobody answers, so the next
             * message is ours to serve: a fresh context forgets the expected answer. */
            modbus_close(ctx);
            modbus_free(ctx);
            ctx = Open(device, baud, slave);
            if (!ctx) break;
            continue;
        }
        if (n < 0) {
            if (errno == EMBBADCRC || errno == EMBBADDATA) {
                printf("error receive %s\n", modbus_strerror(errno));
                fflush(stdout);
                continue;
            }
            printf("error receive %s\n", modbus_strerror(errno));
            break;
        }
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
        return Server(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
    if (argc >= 5 && strcmp(argv[1], "client") == 0) return Client(argv[2], atoi(argv[3]), atoi(argv[4]));
    return Usage();
}
