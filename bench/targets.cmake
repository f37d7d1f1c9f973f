# One line per benchmark program: vorn_add_bench(<name> DEPS <libs...>)
