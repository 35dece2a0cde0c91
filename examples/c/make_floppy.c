/* make_floppy: the smallest front end of the library. It writes the DOS boot floppy image that a
 * configuration file describes and, when that fails, says why in the library's own words.
 *
 *   make_floppy IMAGE CONFIGURATION
 *
 * Plain C89, so that any C compiler of the front ends builds it. */
#include <stdio.h>
#include <stdlib.h>

#include <varnovp.h>

/* The last-error text of the library in a buffer of its own size; NULL when memory is short. */
static char* lastError(void) {
    int size = getErrorString(NULL, 0);
    char* text = (char*)malloc((size_t)size);
    if (text != NULL && getErrorString(text, (unsigned int)size) != size) text[0] = '\0';
    return text;
}

int main(int argc, char** argv) {
    int code;
    char* text;
    if (argc != 3) {
        fprintf(stderr, "usage: make_floppy IMAGE CONFIGURATION\n");
        return 2;
    }
    code = makeFloppyImage(argv[1], argv[2]);
    if (code == VARNOVP_SUCCESS) {
        printf("wrote %s\n", argv[1]);
        return 0;
    }
    text = lastError();
    fprintf(stderr, "makeFloppyImage failed with code %d: %s\n", code, text != NULL ? text : "");
    free(text);
    return 1;
}
