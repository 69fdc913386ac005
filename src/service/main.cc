// mailwarden: watches Exim's outgoing mail for abuse. No arguments; fixed paths.
#include "service/service.h"

int main() { return mw::RunService(); }
