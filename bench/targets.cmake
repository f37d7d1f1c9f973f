# One line per benchmark program: vorn_add_bench(<name> DEPS <libs...>)
# Keep every entry a single line: this file is union-merged between branches.
vorn_add_bench(image_filters DEPS vorn_capture)
vorn_add_bench(links DEPS vorn_runtime)
vorn_add_bench(tracker DEPS vorn_tracking vorn_scenegen vorn_bench_alloc)
vorn_add_bench(stereo_processing DEPS vorn_tracking vorn_scenegen vorn_bench_alloc)
vorn_add_bench(scenegen DEPS vorn_scenegen)
vorn_add_bench(websocket DEPS vorn_service)
