#include "app/VornApp.h"

int main(int argc, char** argv) { return RunVornApp(argc, argv); }
