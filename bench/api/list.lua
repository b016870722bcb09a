-- GET /v1alpha2/nimbs/memories?limit=50 as the tenant named by
-- OVRIN_BENCH_KEY (its API key); wrk counts answers outside 2xx.
wrk.method = "GET"
wrk.path = "/v1alpha2/nimbs/memories?limit=50"
wrk.headers["X-API-Key"] = os.getenv("OVRIN_BENCH_KEY")
