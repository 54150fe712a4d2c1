// registry-admin: the administration tool's entry point.
#include "admin.h"

int main(int argc, char **argv) { return adm_main(argc, argv); }
