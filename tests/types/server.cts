// The server subpath from CommonJS.
import server = require('dfe-locate/server');

export function count(file: string): number {
    const site: server.Site = server.loadSite(file);
    const writer = new server.stream.StreamWriter('out.jsonl', { site });
    writer.close();
    return site.gateways.length + server.frame.REPORT_BYTES;
}
