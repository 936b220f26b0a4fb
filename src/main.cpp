/*
 * Leaves everything to tindrelow::run; once that returns, the process exits with status 0.
 */
#include "shell/desktop.hpp"

int main() { tindrelow::run(); }
