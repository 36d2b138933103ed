import { PageShell } from './PageShell';

export function ChatPage() {
  return (
    <div className="h-full p-6">
      <PageShell title="Chat" intro="Talk with the manager, your agents and their channels." />
    </div>
  );
}

export const PassportsPage = () => <PageShell title="Passports" intro="The reach each agent was granted, and its history." />;

