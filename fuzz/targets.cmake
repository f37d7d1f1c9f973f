# One line per fuzz target: vorn_add_fuzz(<name> DEPS <libs...>)
