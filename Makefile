# make demo: build and run the main job on its built-in clip.
# make test: build and run every test (plain, sanitizers, valgrind, ThreadSanitizer, fuzzing).
# make bench: build and run the benchmarks (Release), with ratios and the tmix comparison.
.PHONY: demo test bench clean
demo:
	@scripts/build.sh demo
test:
	@scripts/build.sh test
bench:
	@scripts/build.sh bench
clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-logs
