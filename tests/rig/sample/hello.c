/* A small Windows console program for the rig's own tests. */
#include <stdio.h>

int main(void) {
    puts("hello from the tessra test rig");
    return 0;
}
