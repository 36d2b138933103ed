import { PageShell } from './PageShell';

export const PassportsPage = () => <PageShell title="Passports" intro="The reach each agent was granted, and its history." />;

