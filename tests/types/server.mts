// The server subpath from an ES module: a server on a checked site, its positions and health,
// a replay, and gateway frames.
import { LocationServer, loadSite, checkSite, SiteError, replay, frame, stream, SCHEMA_FILE } from 'dfe-locate/server';
import type { ServerPosition, Site } from 'dfe-locate/server';

export async function serve(file: string): Promise<number> {
    let site: Site;
    try {
        site = loadSite(file);
    } catch (e) {
        if (e instanceof SiteError) return 1;
        throw e;
    }
    const server = new LocationServer(site, { http: { port: 0 }, udp: null });
    const bound = await server.start();
    const seen: ServerPosition[] = [];
    server.on('position', (p) => { seen.push(p); });
    const ok: boolean = server.health().status === 'running';
    await server.stop({ graceMs: 1000 });
    return ok ? bound.http.port : seen.length;
}

export function replayed(file: string): string[] {
    const { positions, counts } = replay(file, { onPosition: (p) => void p.zone });
    return positions.map((p) => `${p.time} ${p.tag} ${p.x.toFixed(2)} ${counts.records}`);
}

export function frames(report: Uint8Array): string {
    const bytes: Uint8Array = frame.encode({ tag: 'tag-7', report, time: 1735722000000 });
    const back = frame.decode(bytes, { withTime: true });
    if ('error' in back) return back.error;
    const s = stream.openStream('raw.jsonl');
    for (const r of s.records) void r.t;
    return `${back.tag} ${back.report.byteLength} ${SCHEMA_FILE} ${checkSite({}).name}`;
}
