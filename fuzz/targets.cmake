# One line per fuzz target: vorn_add_fuzz(<name> DEPS <libs...>)
vorn_add_fuzz(calibration_block DEPS vorn_capture)
