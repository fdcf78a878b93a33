/* A C program built only from what an installation of the library provides: it prints the
 * version the header states ("<major>.<minor>.<patch> <version text>") and calls into the
 * installed library, so both the header and the shared library are the ones found. */
#include <stdio.h>

#include <velanor.h>

int main(void) {
    vln_config* config = vln_config_init();
    if (config == NULL) {
        fprintf(stderr, "vln_config_init returned no configuration\n");
        return 1;
    }
    vln_config_set_app_name(config, "install check");
    printf("%d.%d.%d %s\n", VLN_VERSION_MAJOR, VLN_VERSION_MINOR, VLN_VERSION_PATCH, VLN_VERSION_STRING);
    return 0;
}
