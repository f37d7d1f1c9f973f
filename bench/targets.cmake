# One line per benchmark program: vorn_add_bench(<name> DEPS <libs...>)
vorn_add_bench(image_filters DEPS vorn_capture)
vorn_add_bench(links DEPS vorn_runtime)
