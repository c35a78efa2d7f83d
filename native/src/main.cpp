/*
 * Program entry point: hands the command line to run_app and returns its exit code.
 */
#include "platform/run_app.h"

int main(int argc, char** argv) { return pelmora::run_app(argc, argv); }
