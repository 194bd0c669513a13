/* A recording program that ends without closing what it opened, as one stopped early does: it
 * opens devices on the simulated buses, starts what the mode names and leaves the process while
 * the library's threads run. The exit must be clean: status 0, nothing on standard error.
 *
 * Usage: exit_program <mode>
 *   kovo-return   a Kovo acquires; main returns
 *   kovo-exit     a Kovo acquires; exit() from a thread of the program while main waits
 *   kovo-pair     two Kovos paired, the pair acquires; main returns
 *   fpga-return   an FPGA module acquires; main returns
 *   fpga-exit     an FPGA module acquires; exit() from a thread of the program while main waits
 *   fpga-callback an FPGA module acquires; its acquisition callback calls exit()
 *   fpga-ended    an FPGA module's finite acquisition delivers its last sample; then a callback
 *                 of it, held until then, calls exit() while the run ends
 *   fpga-close    two FPGA modules acquire; A's acquisition callback calls exit() while B's
 *                 callback closes A
 *   fpga-calling  an FPGA module is open; threads of the program call on it, switch its user
 *                 configuration and look at the device list while main calls exit()
 *   vmrw-return   a recording writer is left writing, unfinalized; main returns */
#include "velmoraamp.h"
#include "vmr.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A failed call ends the program at once, with 3: its own exit handlers would wait for the
 * library's threads, which a mode's callback may be holding up on purpose. */
static int check(const char* what, int rc) {
    if (rc != 0) {
        fprintf(stderr, "exit_program: %s failed with %d\n", what, rc);
        fflush(stderr);
        _exit(3);
    }
    return rc;
}

/* Opens the n-th listed device of that kind (FPGA: any model but the Kovo). */
static int open_listed(int kovo, int nth) {
    int count = 0;
    check("velmora_enumerate", velmora_enumerate(&count));
    for (int i = 0; i < count; ++i) {
        velmora_hw_props p;
        memset(&p, 0, sizeof p);
        check("velmora_enumerate_get", velmora_enumerate_get(i, &p));
        if ((p.hw_model == VELMORA_HW_MODEL_KOVO) == (kovo != 0) && nth-- == 0) {
            int h = -1;
            check("velmora_initialize", velmora_initialize(&h, i));
            return h;
        }
    }
    fprintf(stderr, "exit_program: no such device listed\n");
    exit(3);
}

/* The simulated modules' clocks run in real time: on a machine too busy to keep up (a
 * sanitizer build beside other suites) a module's FIFO would overflow and end its run, and the
 * reads would report it. The modes are about the program's end, not about overflows: the FIFOs
 * of the simulator's modules hold whatever their clocks make. Called once the library has
 * loaded the simulator (after an opening). */
static void roomy_fifos(void) {
    void* sim = dlopen("libokFrontPanel.so", RTLD_NOW | RTLD_NOLOAD);
    if (sim == NULL) {
        return;
    }
    typedef int (*set_capacity)(const char*, long long);
    const set_capacity set = (set_capacity)dlsym(sim, "fpsim_set_fifo_capacity");
    static const char* const serials[] = {"SIMORVANE1", "SIMORVPLUS", "SIMSKIV003", "SIMDELV128",
                                          "SIMNIMBRA2", "SIMCASTRA2", "SIMKELV128", "SIMLORIME1"};
    for (size_t i = 0; set != NULL && i < sizeof serials / sizeof serials[0]; ++i) {
        (void)set(serials[i], 1LL << 40);
    }
    dlclose(sim);
}

/* Starts a continuous acquisition and waits until samples of channel 0 arrive, so that the
 * library's threads are busy delivering them when the program ends. */
static void acquire(int h) {
    roomy_fifos();
    check("velmora_acquire_start", velmora_acquire_start(h, 1, true, false, false, false));
    double samples[256];
    unsigned got = 0;
    while (got == 0) {
        unsigned long long first = 0;
        bool last = false;
        const int rc = velmora_acquire_read_d(h, 0, 256, samples, &got, &first, &last);
        if (rc == VELMORA_ERR_HW_BUFFER_OVERFLOW) {
            /* The module's clock runs in real time: on a machine too busy to keep up its FIFO
             * overflows and the run ends. A new run serves as well. */
            got = 0;
            check("velmora_acquire_start", velmora_acquire_start(h, 1, true, false, false, false));
            continue;
        }
        check("velmora_acquire_read_d", rc);
    }
}

static void* exit_now(void* unused) {
    (void)unused;
    exit(0);
}

/* Posted by main once it has made its last library call: the callback's exit() comes after it,
 * as a program that ends from a callback makes sure no other thread of its own is inside the
 * library then. */
static sem_t main_done;

static void exit_from_callback(int h, int chan, unsigned count) {
    (void)h;
    (void)chan;
    (void)count;
    while (sem_wait(&main_done) != 0) {
    }
    exit(0);
}

/* fpga-close: the handles of A and B, and whether A's callback is about to exit. */
static int module_a = -1;
static volatile int a_exits = 0;

static void a_exits_from_callback(int h, int chan, unsigned count) {
    (void)h;
    (void)chan;
    (void)count;
    while (sem_wait(&main_done) != 0) {
    }
    __atomic_store_n(&a_exits, 1, __ATOMIC_SEQ_CST);
    exit(0);
}

static void b_closes_a(int h, int chan, unsigned count) {
    (void)h;
    (void)chan;
    (void)count;
    static int closed = 0;
    if (closed) {
        return;
    }
    while (__atomic_load_n(&a_exits, __ATOMIC_SEQ_CST) == 0) {
        usleep(100);
    }
    closed = 1;
    /* 0, or 12 when the close would wait for the exit; either way the exit ends the process. */
    (void)velmora_finalize(module_a);
}

/* fpga-calling: calls until the process ends, each taking the library's shared state its own
 * way: a getter (the module's gate, without its lock), a setting that sends a command (the
 * gate's lock at its end), a look at the device list (the opening lock) and, on the first
 * thread only, so that no switch meets another, a switch of the user configuration (the gate's
 * waits, the model tables and the register tables). No thread lists afresh: a listing's probe
 * of a module may be between its worker's start and its join when the process ends. */
struct caller {
    int h;
    int switches;
};

static void* call_for_ever(void* argument) {
    const struct caller* self = (const struct caller*)argument;
    const int h = self->h;
    for (unsigned n = 0;; ++n) {
        int gain = 0;
        velmora_hw_props p;
        switch (n % 4) {
        case 0: (void)velmora_chan_get_gain(h, 0, &gain); break;
        case 1: (void)velmora_chan_set_gain(h, 0, (int)(n / 4 % 2)); break;
        case 2: (void)velmora_enumerate_get(0, &p); break;
        default:
            if (self->switches) {
                (void)velmora_user_config_set(h, 0);
            }
            break;
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "kovo-return") == 0) {
        acquire(open_listed(1, 0));
        return 0;
    }
    if (strcmp(mode, "kovo-exit") == 0) {
        acquire(open_listed(1, 0));
        pthread_t t;
        if (pthread_create(&t, NULL, exit_now, NULL) != 0) {
            return 4;
        }
        pthread_join(t, NULL);
        return 5;
    }
    if (strcmp(mode, "kovo-pair") == 0) {
        const int a = open_listed(1, 0);
        const int b = open_listed(1, 1);
        int pair = -1;
        check("velmora_initialize_pair", velmora_initialize_pair(&pair, a, b));
        acquire(pair);
        return 0;
    }
    if (strcmp(mode, "fpga-return") == 0) {
        acquire(open_listed(0, 0));
        return 0;
    }
    if (strcmp(mode, "fpga-exit") == 0) {
        acquire(open_listed(0, 0));
        pthread_t t;
        if (pthread_create(&t, NULL, exit_now, NULL) != 0) {
            return 4;
        }
        pthread_join(t, NULL);
        return 5;
    }
    if (strcmp(mode, "fpga-callback") == 0) {
        const int h = open_listed(0, 0);
        if (sem_init(&main_done, 0, 0) != 0) {
            return 4;
        }
        check("velmora_acquire_set_callback",
              velmora_acquire_set_callback(h, exit_from_callback, 16));
        acquire(h);
        sem_post(&main_done);
        for (;;) {
            pause();
        }
    }
    if (strcmp(mode, "fpga-ended") == 0) {
        const int h = open_listed(0, 0);
        if (sem_init(&main_done, 0, 0) != 0) {
            return 4;
        }
        check("velmora_acquire_set_callback",
              velmora_acquire_set_callback(h, exit_from_callback, 16));
        check("velmora_acquire_start", velmora_acquire_start(h, 1, false, false, false, false));
        double samples[256];
        bool last = false;
        while (!last) {
            unsigned got = 0;
            unsigned long long first = 0;
            check("velmora_acquire_read_d",
                  velmora_acquire_read_d(h, 0, 256, samples, &got, &first, &last));
        }
        sem_post(&main_done);
        for (;;) {
            pause();
        }
    }
    if (strcmp(mode, "fpga-close") == 0) {
        module_a = open_listed(0, 0);
        const int b = open_listed(0, 1);
        if (sem_init(&main_done, 0, 0) != 0) {
            return 4;
        }
        check("velmora_acquire_set_callback",
              velmora_acquire_set_callback(module_a, a_exits_from_callback, 16));
        check("velmora_acquire_set_callback", velmora_acquire_set_callback(b, b_closes_a, 16));
        acquire(module_a);
        acquire(b);
        sem_post(&main_done);
        for (;;) {
            pause();
        }
    }
    if (strcmp(mode, "fpga-calling") == 0) {
        static struct caller callers[4];
        const int h = open_listed(0, 0);
        for (int i = 0; i < 4; ++i) {
            callers[i].h = h;
            callers[i].switches = i == 0;
            pthread_t t;
            if (pthread_create(&t, NULL, call_for_ever, &callers[i]) != 0) {
                return 4;
            }
        }
        usleep(20000);
        exit(0);
    }
    if (strcmp(mode, "vmrw-return") == 0) {
        int w = -1;
        check("vmrw_initialize", vmrw_initialize(&w, "exit_program.vmr", 2, 1, 1e-4, 16, 64));
        check("vmrw_start_writing_frames", vmrw_start_writing_frames(w));
        short block[64 * 16];
        for (int i = 0; i < 64 * 16; ++i) {
            block[i] = (short)i;
        }
        for (int n = 0; n < 64; ++n) {
            for (int c = 0; c < 2; ++c) {
                check("vmrw_write_samples", vmrw_write_samples(w, c, block, 64 * 16));
            }
        }
        return 0;
    }
    fprintf(stderr, "exit_program: unknown mode \"%s\"\n", mode);
    return 2;
}
