'use strict';
// Who may do what in a site's NATS cluster: the subjects each role of client may publish and
// subscribe to, as NATS user permissions (docs/SCALING.md, "Access"). A role's services reply
// to inboxes of their own prefix, so that no other role can read their answers.
//
//   worker   locates: reads the reports streams, writes the positions, the lease and progress
//            buckets, and administers the site's streams (it creates them)
//   bridge   publishes reports (and scans) to the reports streams; reads the subjects NATS's
//            MQTT listener fills
//   gateway  publishes its datagrams and scans over NATS's MQTT listener
//   reader   reads positions (the stream and the subjects), writes nothing

const { names, streamLayout } = require('./names');

// Inbox prefixes of the services; readers keep the client's default.
const INBOX = { worker: '_INBOX_DFE_WORKER', bridge: '_INBOX_DFE_BRIDGE', reader: '_INBOX' };

// The permissions of each role for the sites `sites` ([{ site, partitions, shards }], or site
// identifiers for the default 64 partitions in one stream of each kind): { role: { publish:
// { allow }, subscribe: { allow } or { deny } } }, as nats-server's configuration takes them.
function sitePermissions(sites) {
  const roles = { worker: [[], []], bridge: [[], []], gateway: [[], []], reader: [[], []] };
  for (const s of sites) {
    const { site, partitions = 64, shards = 1 } = typeof s === 'string' ? { site: s } : s;
    const n = names(site);
    const base = `dfe.${site}`;
    const positions = streamLayout(n, partitions, shards).positions.map((x) => x.name);
    const [wp, ws] = roles.worker;
    wp.push('$JS.API.>', `$KV.${n.leases}.>`, `$KV.${n.progress}.>`, n.positionsAll, n.workersChanged);
    ws.push(n.workersChanged);
    const [bp, bs] = roles.bridge;
    // Reports, and the lookup of a partition's newest report by which a bridge tells whether a
    // message it gave up on was stored after all (ordered.js).
    bp.push(n.reportsAll, '$JS.API.STREAM.NAMES',
      ...streamLayout(n, partitions, shards).reports.map((x) => `$JS.API.STREAM.MSG.GET.${x.name}`));
    bs.push(n.gatewayReports, n.tagScans);
    roles.gateway[0].push(`${base}.gateway.*.report`, `${base}.tag.*.scan`);
    const [rp, rs] = roles.reader;
    for (const stream of positions) {
      rp.push(`$JS.API.STREAM.INFO.${stream}`, `$JS.API.STREAM.MSG.GET.${stream}`, `$JS.API.DIRECT.GET.${stream}`,
        `$JS.API.DIRECT.GET.${stream}.>`, `$JS.API.CONSUMER.CREATE.${stream}`, `$JS.API.CONSUMER.CREATE.${stream}.>`,
        `$JS.API.CONSUMER.DURABLE.CREATE.${stream}.*`, `$JS.API.CONSUMER.INFO.${stream}.*`,
        `$JS.API.CONSUMER.MSG.NEXT.${stream}.*`, `$JS.API.CONSUMER.DELETE.${stream}.*`,
        `$JS.API.CONSUMER.NAMES.${stream}`, `$JS.API.CONSUMER.LIST.${stream}`, `$JS.ACK.${stream}.>`);
    }
    rs.push(n.positionsAll);
  }
  roles.worker[1].push(`${INBOX.worker}.>`);
  roles.bridge[1].push(`${INBOX.bridge}.>`);
  roles.reader[0].push('$JS.API.INFO', '$JS.API.STREAM.NAMES', '$JS.API.STREAM.LIST');
  roles.reader[1].push(`${INBOX.reader}.>`);
  const out = {};
  for (const [role, [publish, subscribe]] of Object.entries(roles)) {
    out[role] = { publish: { allow: [...new Set(publish)] }, subscribe: subscribe.length ? { allow: [...new Set(subscribe)] } : { deny: ['>'] } };
  }
  return out;
}

module.exports = { sitePermissions, INBOX };
