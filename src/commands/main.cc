// mailwarden: watches Exim's outgoing mail for abuse. Without arguments the service,
// with fixed paths; with a command (check, status, --help, --version) an
// administrator's tool that never starts the service.
#include "commands/cli.h"

int main(int argc, char** argv) { return mw::RunMain(argc, argv); }
