#include <openssl/crypto.h>

#include "machine/entry/program.hpp"

int main(int argc, char** argv) {
    // A blocking-pool thread may still be building a TLS configuration when the program ends;
    // OpenSSL must not free its state under it at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return norvo_machine::entry::program_main(argc, argv);
}
