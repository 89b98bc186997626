quirelle_bench(bench_bmp_png SOURCES bmp_png_bench.cpp DEPENDS quirelle_engine PNG::PNG)
