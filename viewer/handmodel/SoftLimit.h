// The fraction of a requested change that a limited joint coordinate takes:
// it keeps the coordinate inside [lower, upper] and slows it near either limit.
#pragma once

// Always in [0, 1], with value + result * step inside [lower, upper]; 0 for
// limits in the wrong order or a value outside them.
double jointSoftLimitTerm(double upper, double lower, double value, double step);
