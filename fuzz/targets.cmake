# One line per fuzz target: vorn_add_fuzz(<name> DEPS <libs...>)
vorn_add_fuzz(json_read DEPS vorn_runtime)
vorn_add_fuzz(config_load DEPS vorn_runtime)
