# One line per benchmark program: vorn_add_bench(<name> DEPS <libs...>)
vorn_add_bench(image_filters DEPS vorn_capture)
vorn_add_bench(links DEPS vorn_runtime)
if(TARGET vorn_tracking)
  vorn_add_bench(tracker DEPS vorn_tracking)
endif()
if(TARGET vorn_tracking)
  vorn_add_bench(stereo_processing DEPS vorn_tracking)
endif()
if(TARGET vorn_scenegen)  # the scene generator, and the synthetic clouds of the tracker benchmark
  vorn_add_bench(scenegen DEPS vorn_scenegen)
  if(TARGET bench_tracker)
    target_link_libraries(bench_tracker PRIVATE vorn_scenegen)
  endif()  # bench_tracker
endif()  # vorn_scenegen
