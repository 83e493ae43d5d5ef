/*
 * Passes the command line to run, whose answer becomes the exit code.
 */
#include "app/run.h"

int main(int argc, char** argv) {
    return zarn::run(argc, argv);
}
