// Sends two log records and a trace of two spans to an OTLP/HTTP JSON
// endpoint with the OpenTelemetry JS SDK's exporters, as an instrumented
// application would; prints the trace id.
import { context, trace } from '@opentelemetry/api';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-http';
import { OTLPTraceExporter } from '@opentelemetry/exporter-trace-otlp-http';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { BasicTracerProvider, SimpleSpanProcessor } from '@opentelemetry/sdk-trace-base';

const base = process.argv[2];
const resource = resourceFromAttributes({ 'service.name': 'checkout' });

const loggerProvider = new LoggerProvider({
  resource,
  processors: [new SimpleLogRecordProcessor({ exporter: new OTLPLogExporter({ url: `${base}/v1/logs` }) })],
});
const logger = loggerProvider.getLogger('test');
logger.emit({ severityText: 'ERROR', body: 'payment declined', attributes: { 'order.id': 42 } });
logger.emit({ severityText: 'INFO', body: 'order placed' });
await loggerProvider.forceFlush();
await loggerProvider.shutdown();

const tracerProvider = new BasicTracerProvider({
  resource,
  spanProcessors: [new SimpleSpanProcessor(new OTLPTraceExporter({ url: `${base}/v1/traces` }))],
});
const tracer = tracerProvider.getTracer('test');
const parent = tracer.startSpan('POST /checkout');
const child = tracer.startSpan('charge card', undefined, trace.setSpan(context.active(), parent));
child.setAttribute('card.type', 'visa');
child.end();
parent.end();
await tracerProvider.forceFlush();
await tracerProvider.shutdown();
process.stdout.write(parent.spanContext().traceId);
